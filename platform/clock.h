// Local date and time.
#pragma once

#include <cstdint>

namespace platform::clock {

struct LocalTime {
  int year, month, day, hour, minute, second;
};

LocalTime Now();

// The system's clock: seconds since 1970-01-01 UTC.
std::int64_t UnixNow();

}  // namespace platform::clock
