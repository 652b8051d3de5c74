// The files of the build machine: reading, writing in one piece, temporary
// folders and running helper programs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace release {

namespace fs = std::filesystem;

// The whole file; stops the command (status 2) when it cannot be read.
std::string ReadFile(const fs::path& file);

// Hands the file's bytes to `take` in order, a megabyte at a time, in
// bounded memory; stops the command (status 2) when it cannot be read.
void ReadFileInPieces(const fs::path& file, const std::function<void(const char*, std::size_t)>& take);

// Writes `bytes` to a temporary file beside `file` and renames it into
// place, so that `file` is either the old one or the whole new one.
void WriteFileInOnePiece(const fs::path& file, const std::string& bytes);

// A new, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Ran {
  bool started = false;  // false when the program could not be started
  int status = 0;        // its exit status; 128 + the signal's number when a signal ended it
  std::string output;    // standard output and standard error, as they came
};

// Runs a program found on the search path with `args` (args[0] names it),
// its standard input empty, and waits for it.
Ran Run(const std::vector<std::string>& args);

// A path as messages show it: its control characters written as escapes, so
// that a file name cannot forge lines of its own.
std::string Shown(const fs::path& path);

// The text of an errno value.
std::string SystemError(int error);

}  // namespace release
