// Helpers for tests that run under wine: paths of the build, and running a
// program with its output captured.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace test_support {

// A Unix path of this machine as the wine program sees it ("Z:\...").
std::string WindowsPath(const std::string& unix_path);

// build/<preset>/<relative>, as a Windows path.
std::string BuildPath(const std::string& relative);

// A fresh, empty folder for one test (under the build's test-scratch folder).
std::string FreshFolder(const std::string& name);

struct RunResult {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// A token that names the process tree of one program that a test starts.
std::wstring NewTreeToken();

// A program started with the given whole command line (cmdline::Compose for
// ordinary argument lists) in `current_dir` (or ours). Its standard input is
// a pipe that ends at once; both output streams are captured. Fails the test
// when the program cannot be started. One that still runs when the object
// goes is ended. Its process tree bears a token of its own (process_tree.h),
// and Finish() tells the test runner that the test took its result.
class Started {
 public:
  Started(const std::string& program, const std::string& command_line, const std::string& current_dir = "");
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Whether it has ended within `ms` milliseconds.
  bool EndsWithin(unsigned long ms);
  // Waits until it has ended and its output streams are closed.
  RunResult Finish();

 private:
  void* process_ = nullptr;
  void* out_ = nullptr;
  void* err_ = nullptr;
  std::wstring tree_ = NewTreeToken();
  RunResult result_;
};

// Started(...).Finish().
RunResult Run(const std::string& program, const std::string& command_line, const std::string& current_dir = "");

// A time limit as the failures of process runs write it: "10 seconds" for
// whole seconds, else "1500 ms".
inline std::string LimitText(long ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// Ends the process with that id, when it still runs, and waits until it has
// ended (for a test that must end the programs that its programs started).
// An id of no process is taken as one that has ended.
void EndProcess(unsigned long id);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
void CopyFileTo(const std::string& from, const std::string& to);
void MakeFolders(const std::string& path);

// The text of the failure that fn raises, or "" when it returns.
template <class Fn>
std::string FailureOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace test_support
