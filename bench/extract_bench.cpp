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

// One bare unzip, the limit of ExtractArchive: the archive mapped whole, then
// for each entry of its central directory in stored order: for a folder
// entry its folders made outermost first; for a file entry the file created, its data inflated (or copied, when
// stored) in pieces of ExtractArchive's buffer size, each piece added to the
// CRC-32 and written, all with nothing but zlib and the system's calls. No
// checks of names, paths or sizes (the bench package has no ZIP64 records
// and no archive comment); only a CRC-32 that differs fails.
int Bare(const std::string& archive, const std::string& folder) {
  const auto started = Clock::now();
  HANDLE in = CreateFileW(Wide(archive).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail("open failed");
  LARGE_INTEGER size{};
  GetFileSizeEx(in, &size);
  const auto archive_size = static_cast<std::size_t>(size.QuadPart);
  HANDLE mapping = CreateFileMappingW(in, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return Fail("map failed");
  const auto* data = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (data == nullptr) return Fail("map failed");
  if (archive_size < 22) return Fail("no archive");
  const unsigned char* end = data + archive_size - 22;
  if (Le32(end) != 0x06054b50) return Fail("no end record");
  const std::uint32_t count = Le16(end + 10);
  const unsigned char* entry = data + Le32(end + 16);

  const std::wstring root = Wide(folder);
  std::vector<unsigned char> piece(bench::kBareBuffer);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t method = Le16(entry + 10), crc = Le32(entry + 16), packed = Le32(entry + 20);
    const std::uint32_t name_size = Le16(entry + 28);
    const unsigned char* local = data + Le32(entry + 42);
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
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail("create failed");
    const unsigned char* body = local + 30 + Le16(local + 26) + Le16(local + 28);
    uLong sum = crc32(0, nullptr, 0);
    const auto write = [&](const unsigned char* bytes, std::size_t n) {
      sum = crc32(sum, bytes, static_cast<uInt>(n));
      DWORD wrote = 0;
      return WriteFile(out, bytes, static_cast<DWORD>(n), &wrote, nullptr) && wrote == n;
    };
    if (method == 0) {
      for (std::uint32_t at = 0; at < packed; at += bench::kBareBuffer) {
        if (!write(body + at, std::min<std::size_t>(packed - at, bench::kBareBuffer))) return Fail("write failed");
      }
    } else {
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = const_cast<unsigned char*>(body);
      z.avail_in = packed;
      int rc = Z_OK;
      while (rc == Z_OK) {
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
  UnmapViewOfFile(data);
  CloseHandle(mapping);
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
