// Reads every entry of a ZIP archive, discarding the output:
//   archive_read_bench reader <archive>   through the ZIP reader
//   archive_read_bench zlib <archive>     a bare zlib loop (inflate, CRC-32)
//   archive_read_bench empty <archive>    nothing, for the baseline memory
// Prints the uncompressed bytes and the seconds taken.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/zip/zip.h"

namespace zip = platform::zip;

namespace {

constexpr std::size_t kBuffer = 256 * 1024;

class PosixSource final : public zip::Source {
 public:
  explicit PosixSource(int fd) : fd_(fd) {
    struct stat st {};
    fstat(fd, &st);
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t Size() const override { return size_; }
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

// Inflates and checks one entry with nothing but zlib.
bool BareEntry(int fd, const zip::Entry& e, unsigned char* in, unsigned char* out, std::uint64_t& total) {
  unsigned char local[30];
  if (pread(fd, local, 30, static_cast<off_t>(e.header_offset)) != 30) return false;
  const std::uint64_t data = e.header_offset + 30 + (local[26] | local[27] << 8) + (local[28] | local[29] << 8);
  std::uint64_t offset = data;
  const std::uint64_t end = data + e.compressed_size;
  uLong crc = crc32(0, nullptr, 0);
  if (e.method == 0) {
    while (offset < end) {
      const ssize_t n = pread(fd, out, std::min<std::uint64_t>(kBuffer, end - offset), static_cast<off_t>(offset));
      if (n <= 0) return false;
      crc = crc32(crc, out, static_cast<uInt>(n));
      offset += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
    }
    return crc == e.crc32;
  }
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const ssize_t n = pread(fd, in, std::min<std::uint64_t>(kBuffer, end - offset), static_cast<off_t>(offset));
      if (n <= 0) break;
      offset += static_cast<std::uint64_t>(n);
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out;
    z.avail_out = kBuffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t got = kBuffer - z.avail_out;
    crc = crc32(crc, out, static_cast<uInt>(got));
    total += got;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && crc == e.crc32;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: archive_read_bench reader|zlib|empty <archive>");
  const std::string mode = argv[1];
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return Fail(std::string("open: ") + std::strerror(errno));
  if (mode == "empty") {
    std::printf("0 0\n");
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  auto [reader, err] = zip::Reader::Open(std::make_unique<PosixSource>(fd));
  if (err) return Fail(err.text());
  const auto buffer = std::make_unique<unsigned char[]>(kBuffer);
  const auto input = std::make_unique<unsigned char[]>(kBuffer);
  std::uint64_t total = 0;
  for (const zip::Entry& e : reader.entries()) {
    if (e.is_directory) continue;
    if (mode == "zlib") {
      if (!BareEntry(fd, e, input.get(), buffer.get(), total)) return Fail("bad entry " + e.name);
      continue;
    }
    auto [r, open_err] = reader.OpenEntry(e);
    if (open_err) return Fail(e.name + ": " + open_err.text());
    for (;;) {
      auto [n, read_err] = r.Read(buffer.get(), kBuffer);
      if (read_err) return Fail(e.name + ": " + read_err.text());
      if (n == 0) break;
      total += n;
    }
    if (platform::Error close_err = r.Close()) return Fail(close_err.text());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (platform::Error close_err = reader.Close()) return Fail(close_err.text());
  std::printf("%llu %.4f\n", static_cast<unsigned long long>(total), seconds);
  return 0;
}
