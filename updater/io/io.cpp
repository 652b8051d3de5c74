/*
 * Opens the log file for appending and wraps it in a FileWriter whose copies all share one File,
 * passing Write and Close straight to it.
 */
#include "updater/io/io.h"

namespace updater {

namespace fs = platform::fs;

FileWriter CreateWriterToFile(const std::string& filename) {
  auto [file, err] = fs::Open(filename, fs::kReadWrite | fs::kCreate | fs::kAppend, 0666);
  platform::RaiseIf(err);
  return FileWriter(std::make_shared<fs::File>(std::move(file)));
}

std::pair<std::size_t, platform::Error> FileWriter::Write(std::string_view p) const {
  return file_->Write(p.data(), p.size());
}

platform::Error FileWriter::Close() const { return file_->Close(); }

}  // namespace updater
