// The updater's logger: prefixed lines, one write each, to the log file.
#pragma once

#include <string>
#include <string_view>

#include "updater/io/io.h"

namespace updater::log {

// Until this is called lines go to the standard error stream.
void SetDestination(const FileWriter& writer);

// "yyyy/mm/dd hh:mm:ss " + message + LF (unless it already ends in LF),
// handed to the destination in one write; a failed write is dropped.
void Line(std::string_view message);

// Logs the message and ends the process at once with status 1: no scope
// guard runs and nothing is written to the console.
[[noreturn]] void Fatal(std::string_view message);

// The line as Line writes it, for a given time (exposed for tests).
std::string Format(int year, int month, int day, int hour, int minute, int second, std::string_view message);

}  // namespace updater::log
