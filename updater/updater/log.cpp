/*
 * Formats each log line with the local time and hands it, in one write, to the file writer set by
 * SetDestination, or to the standard error stream until one is set; Fatal logs and then ends the
 * process.
 */
#include "updater/updater/log.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/clock.h"
#include "platform/console.h"

namespace updater::log {
namespace {

// A function-local static, built on first use; SetDestination replaces its contents with a copy of
// the writer.
std::optional<FileWriter>& Destination() {
  static std::optional<FileWriter> destination;
  return destination;
}

}  // namespace

void SetDestination(const FileWriter& writer) { Destination() = writer; }

std::string Format(int year, int month, int day, int hour, int minute, int second, std::string_view message) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", year % 10000, month, day, hour, minute,
                second);
  std::string line(prefix);
  line += message;
  // The prefix always makes line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Line(std::string_view message) {
  const platform::clock::LocalTime t = platform::clock::Now();
  const std::string line = Format(t.year, t.month, t.day, t.hour, t.minute, t.second, message);
  if (Destination()) {
    Destination()->Write(line).second.Ignore();
  } else {
    platform::console::WriteStderr(line).Ignore();
  }
}

void Fatal(std::string_view message) {
  Line(message);
  // _Exit skips destructors and atexit handlers and does not flush the C streams.
  std::_Exit(1);
}

}  // namespace updater::log
