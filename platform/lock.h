// A lock file: a file that one process at a time holds open.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::lock {

// A lock file held open with no sharing at all, and deleted when it is
// closed (when this object goes away, or with the process). held() tells
// whether this process took it.
class File {
 public:
  File();
  ~File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;

  bool held() const;

  struct Impl;

 private:
  explicit File(std::unique_ptr<Impl> impl);
  friend std::pair<File, Error> TryTake(const std::string& path);
  std::unique_ptr<Impl> impl_;
};

// Opens the lock file at `path`, creating it when missing, without waiting.
// When another process has the file open for reading, writing or deleting
// (another holder of the lock, or any other opener), the result is not held
// and there is no error. Every other failure (no right to create or write
// it, a folder of that name) is an error. A lock file that a holder left
// behind without deleting it (after a power loss) is taken.
std::pair<File, Error> TryTake(const std::string& path);

}  // namespace platform::lock
