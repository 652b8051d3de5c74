// Unpacking a ZIP archive, and the limit it is held against:
//   extract_bench.exe extract <archive> <folder>   ExtractArchive
//   extract_bench.exe bare <archive> <folder>      one bare unzip of the same
//                                                  work with no checks
//   extract_bench.exe empty                        nothing, for the baseline memory
// Prints the seconds taken by the work itself (not the program's start).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bare_inflate.h"
#include "platform/error.h"
#include "updater/archive/archive.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

int Fail(const std::string& what) {
  std::fprintf(stderr, "extract_bench: %s\n", what.c_str());
  return 1;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

int Extract(const std::string& archive, const std::string& folder) {
  const auto started = Clock::now();
  const platform::Error err = updater::ExtractManager().ExtractArchive(archive, folder);
  const double seconds = Since(started);
  if (err) return Fail(err.text());
  std::printf("%.4f\n", seconds);
  return 0;
}

std::uint32_t Le16(const unsigned char* p) { return p[0] | p[1] << 8; }
std::uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads up to `size` bytes at `offset`; the count, 0 on a failure.
std::size_t ReadAt(HANDLE file, void* buffer, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, buffer, static_cast<DWORD>(size), &got, &at) ? got : 0;
}

// The archive's bytes through one reused buffer of ExtractArchive's size,
// read again only when it does not hold what is asked for.
class Window {
 public:
  explicit Window(HANDLE file) : file_(file), bytes_(bench::kBareBuffer) {}
  // The bytes from `offset` on that the buffer holds once it holds at least
  // `need` of them (fewer at the archive's end), and their count.
  std::pair<const unsigned char*, std::size_t> At(std::uint64_t offset, std::size_t need) {
    if (offset < base_ || offset + need > base_ + size_) {
      base_ = offset;
      size_ = ReadAt(file_, bytes_.data(), bytes_.size(), offset);
    }
    return {bytes_.data() + (offset - base_), static_cast<std::size_t>(base_ + size_ - offset)};
  }

 private:
  HANDLE file_;
  std::vector<unsigned char> bytes_;
  std::uint64_t base_ = 0;
  std::size_t size_ = 0;
};

// One bare unzip, the limit of ExtractArchive: the central directory read
// whole, then for each of its entries in stored order: for a folder entry
// its folders made outermost first; for a file entry the file created, its
// data read through a window of ExtractArchive's buffer size, inflated (or
// copied, when stored) in pieces of that size, each added to the CRC-32 and
// written. Nothing but zlib and the system's calls, with the same sharing as
// ExtractArchive's files, and no checks of names, paths or sizes (the bench
// package has no ZIP64 records and no archive comment); only a CRC-32 that
// differs fails.
//
// The archive is read as ExtractArchive reads it, into one reused buffer:
// held whole in memory, mapped or read, it costs a page fault per page
// touched, which made such a program up to twice as slow under wine as the
// work it is to bound; and a read for each local header and piece costs a
// call to the wine server each.
int Bare(const std::string& archive, const std::string& folder) {
  const auto started = Clock::now();
  HANDLE in = CreateFileW(Wide(archive).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail("open failed");
  LARGE_INTEGER size{};
  GetFileSizeEx(in, &size);
  const auto archive_size = static_cast<std::uint64_t>(size.QuadPart);
  unsigned char end[22];
  if (archive_size < 22 || ReadAt(in, end, 22, archive_size - 22) != 22) return Fail("no archive");
  if (Le32(end) != 0x06054b50) return Fail("no end record");
  const std::uint32_t count = Le16(end + 10);
  std::vector<unsigned char> directory(Le32(end + 12));
  if (ReadAt(in, directory.data(), directory.size(), Le32(end + 16)) != directory.size()) return Fail("read failed");

  const std::wstring root = Wide(folder);
  Window window(in);
  std::vector<unsigned char> piece(bench::kBareBuffer);
  const unsigned char* entry = directory.data();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t method = Le16(entry + 10), crc = Le32(entry + 16), packed = Le32(entry + 20);
    const std::uint32_t name_size = Le16(entry + 28), header = Le32(entry + 42);
    std::wstring path = root + L"\\" + Wide(std::string(reinterpret_cast<const char*>(entry + 46), name_size));
    entry += 46 + name_size + Le16(entry + 30) + Le16(entry + 32);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    if (path.back() == L'\\') {
      for (std::size_t at = path.find(L'\\', root.size() + 1); at != std::wstring::npos;
           at = path.find(L'\\', at + 1)) {
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
      }
      continue;
    }
    const auto [local, held] = window.At(header, 30);
    if (held < 30) return Fail("read failed");
    std::uint64_t offset = header + 30 + Le16(local + 26) + Le16(local + 28);
    const std::uint64_t data_end = offset + packed;
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail("create failed");
    uLong sum = crc32(0, nullptr, 0);
    const auto write = [&](const unsigned char* bytes, std::size_t n) {
      sum = crc32(sum, bytes, static_cast<uInt>(n));
      DWORD wrote = 0;
      return WriteFile(out, bytes, static_cast<DWORD>(n), &wrote, nullptr) && wrote == n;
    };
    // The entry's data from `offset` on that the window holds; none at its
    // end or on a failure.
    const auto next = [&]() -> std::pair<const unsigned char*, std::size_t> {
      if (offset == data_end) return {nullptr, 0};
      const auto [bytes, have] = window.At(offset, 1);
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_end - offset, have));
      offset += n;
      return {bytes, n};
    };
    if (method == 0) {
      for (;;) {
        const auto [bytes, n] = next();
        if (n == 0) break;
        if (!write(bytes, n)) return Fail("write failed");
      }
    } else {
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      int rc = Z_OK;
      while (rc == Z_OK) {
        if (z.avail_in == 0) {
          const auto [bytes, n] = next();
          z.next_in = const_cast<unsigned char*>(bytes);
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if ((rc == Z_OK || rc == Z_STREAM_END) && !write(piece.data(), piece.size() - z.avail_out)) {
          return Fail("write failed");
        }
      }
      inflateEnd(&z);
      if (rc != Z_STREAM_END) return Fail("bad data");
    }
    if (!CloseHandle(out)) return Fail("close failed");
    if (sum != crc) return Fail("CRC-32 differs");
  }
  CloseHandle(in);
  std::printf("%.4f\n", Since(started));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "empty" && argc == 2) {
    std::printf("0\n");
    return 0;
  }
  if (mode == "extract" && argc == 4) return Extract(argv[2], argv[3]);
  if (mode == "bare" && argc == 4) return Bare(argv[2], argv[3]);
  std::fprintf(stderr, "usage: extract_bench.exe extract|bare <archive> <folder> | empty\n");
  return 2;
}
