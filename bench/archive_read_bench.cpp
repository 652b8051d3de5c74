// Reads every entry of a ZIP archive, discarding the output:
//   archive_read_bench reader <archive>   through the ZIP reader
//   archive_read_bench zlib <archive>     a bare zlib loop (inflate, CRC-32)
//   archive_read_bench empty <archive>    nothing, for the baseline memory
// Prints the uncompressed bytes and the seconds taken.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bare_inflate.h"
#include "platform/zip/zip.h"

namespace zip = platform::zip;

namespace {

// The reader loop and the bare zlib loop both read in pieces of this one size.
constexpr std::size_t kBuffer = bench::kBareBuffer;

// Serves the reader positioned reads from an open descriptor. The size is taken once from fstat
// when the source is built, so Size() does not follow later changes to the file.
class PosixSource final : public zip::Source {
 public:
  explicit PosixSource(int fd) : fd_(fd) {
    struct stat st {};
    fstat(fd, &st);
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t Size() const override { return size_; }
  // A short read returns its smaller count with no error; only a negative pread result becomes a
  // failure, carrying errno's text.
  std::pair<std::size_t, platform::Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
    const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0) return {0, platform::Error::Failed(std::string("read: ") + std::strerror(errno))};
    return {static_cast<std::size_t>(n), platform::Error()};
  }
  platform::Error Close() override {
    if (close(fd_) != 0) return platform::Error::Failed("close failed");
    return platform::Error();
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "archive_read_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Any mode word other than "empty" and "zlib" takes the reader path below.
  if (argc != 3) return Fail("usage: archive_read_bench reader|zlib|empty <archive>");
  const std::string mode = argv[1];
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return Fail(std::string("open: ") + std::strerror(errno));
  // The baseline prints zeros before any parsing or buffer allocation, so its memory is that of
  // the process holding one open file.
  if (mode == "empty") {
    std::printf("0 0\n");
    return 0;
  }
  // The clock starts before Open, so reading the central directory is timed in both modes; the
  // zlib mode still takes its entry list from the reader.
  const auto started = std::chrono::steady_clock::now();
  auto [reader, err] = zip::Reader::Open(std::make_unique<PosixSource>(fd));
  if (err) return Fail(err.text());
  const auto buffer = std::make_unique<unsigned char[]>(kBuffer);
  const auto input = std::make_unique<unsigned char[]>(kBuffer);
  std::uint64_t total = 0;
  for (const zip::Entry& e : reader.entries()) {
    if (e.is_directory) continue;
    if (mode == "zlib") {
      // The bare loop reads through the same descriptor that the source holds, so it bypasses the
      // reader entirely.
      const auto read_at = [fd](void* p, std::size_t n, std::uint64_t offset) -> long long {
        return pread(fd, p, n, static_cast<off_t>(offset));
      };
      if (!bench::BareEntry(read_at, e, input.get(), buffer.get(), total)) return Fail("bad entry " + e.name);
      continue;
    }
    auto [r, open_err] = reader.OpenEntry(e);
    if (open_err) return Fail(e.name + ": " + open_err.text());
    // A zero count marks the entry's end; each count read before it adds to the total of
    // uncompressed bytes.
    for (;;) {
      auto [n, read_err] = r.Read(buffer.get(), kBuffer);
      if (read_err) return Fail(e.name + ": " + read_err.text());
      if (n == 0) break;
      total += n;
    }
    if (platform::Error close_err = r.Close()) return Fail(close_err.text());
  }
  // The time is taken before the archive is closed, so closing the source stays out of the
  // measurement.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (platform::Error close_err = reader.Close()) return Fail(close_err.text());
  std::printf("%llu %.4f\n", static_cast<unsigned long long>(total), seconds);
  return 0;
}
