// The package archive as the updater's ZIP reader reads it back.
#include "release/archive_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/zip/zip.h"
#include "release/folder.h"
#include "release/stop.h"

namespace fs = std::filesystem;

namespace {

fs::path Fresh(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("harrowmere-release-test-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string Read(const fs::path& file) {
  std::ostringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  return bytes.str();
}

// Text-like bytes that deflate compresses, from a fixed seed.
std::string Words(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  static const char* kWords[] = {"update", "launcher", "version", "folder", "package", "signature", "manifest",
                                 "archive", "entry", "deflate", "restart", "chunk", "harrowmere", "0x1F", "\n"};
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % 15];
    text += random() % 9 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Stored {
  std::uint16_t method;
  std::string data;  // as the archive holds it
};

// Each entry's method and stored bytes, by name.
std::map<std::string, Stored> EntryData(const std::string& archive) {
  auto [reader, error] = platform::zip::Reader::Open(platform::zip::MemorySource(archive));
  EXPECT_FALSE(error) << error.text();
  std::map<std::string, Stored> found;
  for (const platform::zip::Entry& e : reader.entries()) {
    const std::size_t name_length = static_cast<unsigned char>(archive[e.header_offset + 26]) |
                                    static_cast<unsigned char>(archive[e.header_offset + 27]) << 8;
    const std::size_t extra_length = static_cast<unsigned char>(archive[e.header_offset + 28]) |
                                     static_cast<unsigned char>(archive[e.header_offset + 29]) << 8;
    found[e.name] = {e.method, archive.substr(e.header_offset + 30 + name_length + extra_length, e.compressed_size)};
  }
  return found;
}

}  // namespace

TEST(ArchiveWriter, SameBytesOnAnyNumberOfThreadsAndStoredWhereDeflateDoesNotHelp) {
  const fs::path folder = Fresh("threads") / "4.0.1";
  Write(folder / "updater.exe", "MZ updater");
  Write(folder / "launcher.exe", "MZ launcher");
  Write(folder / "data" / "text.txt", Words(3 << 20, 1));
  Write(folder / "data" / "noise.bin", Noise(1 << 20, 2));
  Write(folder / "data" / "empty.txt", "");
  for (int i = 0; i < 40; ++i) Write(folder / "small" / (std::to_string(i) + ".txt"), Words(5000 + i * 100, i));
  const std::vector<release::FolderEntry> entries = release::ScanVersionFolder(folder);
  std::string first;
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const fs::path archive = folder.parent_path() / ("threads-" + std::to_string(threads) + ".zip");
    std::vector<std::uint64_t> reported;
    release::WriteArchive(archive, entries, [&](std::uint64_t done, std::uint64_t) { reported.push_back(done); }, threads);
    const std::string bytes = Read(archive);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), (3u << 20) + (1u << 20) + 21 + 40 * 5000 + 100 * 780);
  }
  const std::map<std::string, Stored> data = EntryData(first);
  EXPECT_EQ(data.at("data/noise.bin").method, 0);
  EXPECT_EQ(data.at("data/noise.bin").data, Noise(1 << 20, 2));
  EXPECT_EQ(data.at("data/empty.txt").method, 0);
  EXPECT_EQ(data.at("data/text.txt").method, 8);
  EXPECT_LT(data.at("data/text.txt").data.size(), (3u << 20) / 2);
}

TEST(ArchiveWriter, AnEditChangesOnlyTheCompressedBytesNearIt) {
  const fs::path folder = Fresh("edit") / "4.0.1";
  Write(folder / "updater.exe", "MZ updater");
  Write(folder / "launcher.exe", "MZ launcher");
  std::string big = Words(8 << 20, 3);
  Write(folder / "big.txt", big);
  const fs::path before = folder.parent_path() / "before.zip", after = folder.parent_path() / "after.zip";
  release::WriteArchive(before, release::ScanVersionFolder(folder), nullptr);
  big.replace(4 << 20, 64, std::string(64, '#'));
  Write(folder / "big.txt", big);
  release::WriteArchive(after, release::ScanVersionFolder(folder), nullptr);

  const std::string a = EntryData(Read(before)).at("big.txt").data, b = EntryData(Read(after)).at("big.txt").data;
  std::size_t prefix = 0, suffix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  // Beyond the piece that holds the edit (at most 256 KiB of input) and its
  // neighbour, every compressed byte is the same.
  EXPECT_LT(b.size() - prefix - suffix, 2 * release::kEntryRestarts.max);
  EXPECT_GT(prefix, a.size() / 3);
  EXPECT_GT(suffix, a.size() / 3);
}

TEST(ArchiveWriter, WritesEveryFileAndFolderForTheUpdatersReader) {
  const fs::path folder = Fresh("writer") / "4.0.1";
  const std::string big(300000, 'x');
  Write(folder / "updater.exe", "MZ updater");
  Write(folder / "launcher.exe", "MZ launcher");
  Write(folder / "data" / "big.bin", big);
  Write(folder / "data" / "empty.txt", "");
  fs::create_directories(folder / "logs");
  const std::vector<release::FolderEntry> entries = release::ScanVersionFolder(folder);
  const fs::path archive = folder.parent_path() / "4.0.1.zip";
  release::WriteArchive(archive, entries, nullptr);

  auto [reader, error] = platform::zip::Reader::Open(platform::zip::MemorySource(Read(archive)));
  ASSERT_FALSE(error) << error.text();
  std::vector<std::string> names;
  for (const platform::zip::Entry& entry : reader.entries()) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.creator, 0) << entry.name;  // MS-DOS attributes
    EXPECT_EQ(entry.is_directory, entry.name.back() == '/') << entry.name;
    std::string content;
    if (!entry.is_directory) {
      auto [content_reader, open_error] = reader.OpenEntry(entry);
      ASSERT_FALSE(open_error) << open_error.text();
      char buffer[65536];
      for (;;) {
        auto [n, read_error] = content_reader.Read(buffer, sizeof buffer);
        ASSERT_FALSE(read_error) << entry.name << ": " << read_error.text();
        if (n == 0) break;
        content.append(buffer, n);
      }
      EXPECT_EQ(content, Read(folder / entry.name)) << entry.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"data/", "data/big.bin", "data/empty.txt", "launcher.exe", "logs/",
                                             "updater.exe"}));
}

TEST(VersionFolder, FindsTheProgramsAsWindowsDoesAndRefusesOneMissing) {
  const fs::path folder = Fresh("refused");
  Write(folder / "Updater.EXE", "MZ");  // found as Windows finds it
  try {
    release::ScanVersionFolder(folder);
    FAIL() << "no refusal";
  } catch (const release::Stop& stop) {
    EXPECT_EQ(stop.status(), release::kRefused);
    EXPECT_EQ(std::string(stop.what()), folder.string() + ": holds no launcher.exe at its top level");
  }
}
