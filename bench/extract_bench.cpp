// Unpacking a ZIP archive, and the two limits it is held against:
//   extract_bench.exe extract <archive> <folder>   ExtractArchive
//   extract_bench.exe tree <archive> <folder>      bare Win32 calls writing the
//                                                  same folders and file sizes,
//                                                  with no inflating
//   extract_bench.exe inflate <archive>            the bare zlib loop (inflate,
//                                                  CRC-32) over every entry,
//                                                  output discarded
//   extract_bench.exe empty                        nothing, for the baseline memory
// Prints the seconds taken by the work itself (not the program's start).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_inflate.h"
#include "platform/error.h"
#include "platform/zip/file_source.h"
#include "updater/archive/archive.h"

namespace zip = platform::zip;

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

std::pair<std::vector<zip::Entry>, std::string> List(const std::string& archive) {
  auto [reader, err] = zip::OpenArchive(archive);
  if (err) return {{}, err.text()};
  std::vector<zip::Entry> entries = reader.entries();
  if (platform::Error close_err = reader.Close()) return {{}, close_err.text()};
  return {std::move(entries), ""};
}

int Extract(const std::string& archive, const std::string& folder) {
  const auto started = Clock::now();
  const platform::Error err = updater::ExtractManager().ExtractArchive(archive, folder);
  const double seconds = Since(started);
  if (err) return Fail(err.text());
  std::printf("%.4f\n", seconds);
  return 0;
}

// The archive's tree written with nothing but the system's calls: each
// folder entry's folders made outermost first, each file created and filled
// with its uncompressed size in writes of the ExtractArchive's buffer size.
int Tree(const std::string& archive, const std::string& folder) {
  auto [entries, err] = List(archive);
  if (!err.empty()) return Fail(err);
  struct Item {
    std::wstring path;
    bool folder;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (const zip::Entry& e : entries) {
    std::wstring path = Wide(folder + "\\" + e.name);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    items.push_back({std::move(path), e.is_directory, e.uncompressed_size});
  }
  const std::size_t root = Wide(folder).size();
  std::vector<char> buffer(bench::kBareBuffer, 'x');

  const auto started = Clock::now();
  for (const Item& item : items) {
    if (item.folder) {
      for (std::size_t at = item.path.find(L'\\', root + 1); at != std::wstring::npos; at = item.path.find(L'\\', at + 1)) {
        CreateDirectoryW(item.path.substr(0, at).c_str(), nullptr);
      }
      CreateDirectoryW(item.path.c_str(), nullptr);
      continue;
    }
    HANDLE h = CreateFileW(item.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("create failed");
    for (std::uint64_t left = item.size; left > 0;) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, buffer.size()));
      DWORD wrote = 0;
      if (!WriteFile(h, buffer.data(), chunk, &wrote, nullptr) || wrote != chunk) return Fail("write failed");
      left -= chunk;
    }
    if (!CloseHandle(h)) return Fail("close failed");
  }
  std::printf("%.4f\n", Since(started));
  return 0;
}

int Inflate(const std::string& archive) {
  const auto started = Clock::now();
  auto [entries, err] = List(archive);
  if (!err.empty()) return Fail(err);
  HANDLE h = CreateFileW(Wide(archive).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open failed");
  const auto read_at = [h](void* p, std::size_t n, std::uint64_t offset) -> long long {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(h, p, static_cast<DWORD>(n), &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
  };
  const auto input = std::make_unique<unsigned char[]>(bench::kBareBuffer);
  const auto output = std::make_unique<unsigned char[]>(bench::kBareBuffer);
  std::uint64_t total = 0;
  for (const zip::Entry& e : entries) {
    if (e.is_directory) continue;
    if (!bench::BareEntry(read_at, e, input.get(), output.get(), total)) return Fail("bad entry " + e.name);
  }
  CloseHandle(h);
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
  if (mode == "tree" && argc == 4) return Tree(argv[2], argv[3]);
  if (mode == "inflate" && argc == 3) return Inflate(argv[2]);
  std::fprintf(stderr, "usage: extract_bench.exe extract|tree <archive> <folder> | inflate <archive> | empty\n");
  return 2;
}
