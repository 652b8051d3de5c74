// Local date and time.
#pragma once

namespace platform::clock {

struct LocalTime {
  int year, month, day, hour, minute, second;
};

LocalTime Now();

}  // namespace platform::clock
