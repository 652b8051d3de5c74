#include "platform/clock.h"

#include "platform/win32/win32.h"

namespace platform::clock {

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace platform::clock
