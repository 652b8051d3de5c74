// The package archive as the updater's ZIP reader reads it back.
#include "release/archive_writer.h"

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace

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
  release::WriteArchive(archive, entries, [](double) {});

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
