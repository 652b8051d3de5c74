// A lock file: a file that one process at a time holds open.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::lock {

// A lock file held open for reading and writing with no sharing, until this
// object goes away (or the process ends). The file itself stays: nothing
// deletes it. held() tells whether this process took it.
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
// The file's access list is protected from inheritance and grants full
// access to the account of this process, SYSTEM, Administrators and every
// account or group that the folder's own access list lets add files
// (access::LockFileList), and nothing to anybody else, the folder's readers
// included: a file made with another list is given this one.
// When another process has the file open for reading, writing or deleting
// (another holder of the lock, or any other opener), the result is not held
// and there is no error; one that has it open for its attributes alone does
// not keep it from being taken. Every other failure (no right to create,
// write or protect it, a folder of that name, a folder whose access list
// cannot be read) is an error.
std::pair<File, Error> TryTake(const std::string& path);

}  // namespace platform::lock
