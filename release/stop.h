// How a command of the release tool ends when it does not finish its work.
#pragma once

#include <stdexcept>
#include <string>

namespace release {

// Exit statuses: 0 the work is done, 1 the input is refused (the updater
// would refuse it, or it would install something broken), 2 the tool could
// not do its work (its command line, a file it cannot read or write, a
// helper program that is missing).
inline constexpr int kDone = 0;
inline constexpr int kRefused = 1;
inline constexpr int kCannotRun = 2;

// A command's end before its work is done: the exit status and the one line
// that says why (naming the file and the reason).
class Stop : public std::runtime_error {
 public:
  Stop(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

[[noreturn]] inline void Refuse(const std::string& line) { throw Stop(kRefused, line); }
[[noreturn]] inline void CannotRun(const std::string& line) { throw Stop(kCannotRun, line); }

}  // namespace release
