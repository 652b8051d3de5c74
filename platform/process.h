// Processes: this program's own command line and file, and child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::process {

// The words of this process's command line (platform::cmdline::Split of
// GetCommandLineW); an empty command line gives the full path of the running
// program file as its only word.
std::vector<std::string> CommandLineWords();

// The full path of the running program file (GetModuleFileNameW).
std::pair<std::string, Error> ModuleFileName();

// A started child process.
class Child {
 public:
  Child();
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  // Waits until the child ends and gives its exit status.
  std::pair<std::uint32_t, Error> Wait();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  friend std::pair<Child, Error> Start(const std::string& program, const std::vector<std::string>& args);
  std::unique_ptr<Impl> impl_;
};

// Starts the program named by its full path (no search along the search
// path) with the command line cmdline::Compose(program, args). The child
// inherits the current folder and the environment, gets no window or console
// options, and its standard streams are the null device.
std::pair<Child, Error> Start(const std::string& program, const std::vector<std::string>& args);

// What a finished run gave.
struct RunResult {
  std::uint32_t status = 0;  // exit status
  std::string out;           // everything the child wrote to its standard output
};

inline constexpr std::chrono::milliseconds kRunLimit{120'000};

// Runs the program named by its full path (no search along the search path)
// with the command line cmdline::Compose(program, args), and waits until it
// has ended and both of its output streams are closed. The child inherits the
// current folder and the environment and gets no window or console options;
// its standard input is the null device, its standard output is captured
// whole, its standard error is read and dropped; both are drained while the
// child runs. A run that has not finished within `limit` fails and the child
// is ended. On failure the result holds what the child wrote so far.
std::pair<RunResult, Error> Run(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = kRunLimit);

}  // namespace platform::process
