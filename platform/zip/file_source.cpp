/*
 * Wraps a file opened read-only as a zip Source and passes it to Reader::Open, which owns it from
 * then on. The size is fixed at open from Stat, and every read goes straight to the file's ReadAt
 * at the given offset.
 */
#include "platform/zip/file_source.h"

#include "platform/fs.h"

namespace platform::zip {

namespace {

class FileSource final : public Source {
 public:
  FileSource(fs::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  // This is the size from Stat at open time; later changes to the file are not reflected.
  std::uint64_t Size() const override { return size_; }
  std::pair<std::size_t, Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
    return file_.ReadAt(buffer, size, offset);
  }
  Error Close() override { return file_.Close(); }

 private:
  fs::File file_;
  std::uint64_t size_;
};

}  // namespace

std::pair<Reader, Error> OpenArchive(const std::string& path) {
  auto [file, open_err] = fs::Open(path, fs::kReadOnly, 0);
  if (open_err) return {Reader(), open_err};
  auto [info, stat_err] = file.Stat();
  if (stat_err) return {Reader(), stat_err};
  return Reader::Open(std::make_unique<FileSource>(std::move(file), info.size));
}

}  // namespace platform::zip
