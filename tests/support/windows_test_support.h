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
  double seconds = 0;  // from the start until the program ended
};

// Runs `program` with the given whole command line (cmdline::Compose for
// ordinary argument lists) and waits for it; both output streams are
// captured. Fails the test when the program cannot be started.
RunResult Run(const std::string& program, const std::string& command_line, const std::string& current_dir = "");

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
