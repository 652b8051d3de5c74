/*
 * Reads the system clock. Now gives the local calendar time. UnixNow turns the FILETIME count of
 * 100-nanosecond ticks since 1601 into whole seconds since 1970.
 */
#include "platform/clock.h"

#include "platform/win32/win32.h"

namespace platform::clock {

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::int64_t UnixNow() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr std::int64_t kTicksPerSecond = 10000000, kSecondsFrom1601To1970 = 11644473600;
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
}

}  // namespace platform::clock
