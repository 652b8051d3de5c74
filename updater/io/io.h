// The `io` module: the append-only writer of the log file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fs.h"

namespace updater {

// One open file. Copies share it: a Close through any copy closes it for all.
class FileWriter {
 public:
  // One unbuffered write of all of `p`; a short count is a failure.
  std::pair<std::size_t, platform::Error> Write(std::string_view p) const;
  platform::Error Close() const;

 private:
  friend FileWriter CreateWriterToFile(const std::string& filename);
  explicit FileWriter(std::shared_ptr<platform::fs::File> file) : file_(std::move(file)) {}
  std::shared_ptr<platform::fs::File> file_;
};

// Opens `filename` for reading and appending, creating it when missing
// (flags read-write, create, append; bits 0666). Raises the open failure.
FileWriter CreateWriterToFile(const std::string& filename);

}  // namespace updater
