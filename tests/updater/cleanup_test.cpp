#include "updater/updater/cleanup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/unicode.h"
#include "windows_test_support.h"

namespace {

using test_support::FileExists;
using test_support::MakeFolders;
using test_support::ReadFile;
using test_support::WriteFile;

std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// A version folder with a file, optionally marked.
void MakeVersion(const std::string& dir, bool marked) {
  MakeFolders(dir + "\\sub");
  WriteFile(dir + "\\Harrowmere.exe", "main");
  WriteFile(dir + "\\sub\\data.bin", "data");
  if (marked) WriteFile(dir + "\\qz_versioninfo.txt", "");
}

// Holds a file open without delete sharing, as a running program does.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : h_(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << path;
  }
  ~HeldOpen() { CloseHandle(h_); }

 private:
  HANDLE h_;
};

class RemoveOldVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test_support::FreshFolder(std::string("cleanup\\") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string app_;
};

TEST_F(RemoveOldVersions, RemovesEveryOtherMarkedFolderAndNothingElse) {
  WriteFile(app_ + "\\harrowmere.exe", "start program");
  WriteFile(app_ + "\\update.vbs", "script");
  WriteFile(app_ + "\\notes.txt", "notes");
  MakeVersion(app_ + "\\4.0.0", false);  // running, unmarked: stays
  MakeVersion(app_ + "\\4.0.1", true);   // new: stays
  MakeVersion(app_ + "\\installer-made", false);
  MakeVersion(app_ + "\\3.9.0", true);
  MakeVersion(app_ + "\\9.0.0", true);  // newer than the new one: removed all the same
  MakeVersion(app_ + "\\folder-marker", false);
  MakeFolders(app_ + "\\folder-marker\\qz_versioninfo.txt");  // a folder marks as well as a file
  SetFileAttributesW(Wide(app_ + "\\3.9.0\\sub\\data.bin").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(Wide(app_ + "\\3.9.0\\qz_versioninfo.txt").c_str(), FILE_ATTRIBUTE_READONLY);

  updater::removeOldVersions(app_ + "\\4.0.0", app_ + "\\4.0.1");

  for (const char* gone : {"3.9.0", "9.0.0", "folder-marker"}) EXPECT_FALSE(FileExists(app_ + "\\" + gone)) << gone;
  for (const char* kept : {"harrowmere.exe", "update.vbs", "notes.txt", "4.0.0\\sub\\data.bin",
                           "4.0.1\\sub\\data.bin", "4.0.1\\qz_versioninfo.txt", "installer-made\\Harrowmere.exe"}) {
    EXPECT_TRUE(FileExists(app_ + "\\" + kept)) << kept;
  }
}

TEST_F(RemoveOldVersions, KnowsTheRunningAndNewFoldersUnderOtherSpellings) {
  MakeVersion(app_ + "\\4.0.0-rc", true);
  MakeVersion(app_ + "\\Release 4.0.1", true);
  MakeVersion(app_ + "\\old", true);
  // As for an application folder at the root of a drive, whose text ends in a
  // backslash: two backslashes in a row. And a new version folder that kept
  // its old letter case.
  updater::removeOldVersions(app_ + "\\\\4.0.0-rc", app_ + "\\\\RELEASE 4.0.1");
  EXPECT_TRUE(FileExists(app_ + "\\4.0.0-rc\\qz_versioninfo.txt"));
  EXPECT_TRUE(FileExists(app_ + "\\Release 4.0.1\\qz_versioninfo.txt"));
  EXPECT_FALSE(FileExists(app_ + "\\old"));

  // A short name of the new version folder leads to the same folder.
  wchar_t short_name[MAX_PATH];
  const DWORD n = GetShortPathNameW(Wide(app_ + "\\Release 4.0.1").c_str(), short_name, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string u(short_name, short_name + n);
  const std::string short_path = platform::unicode::Utf16ToUtf8(u);
  ASSERT_NE(short_path, app_ + "\\Release 4.0.1");
  MakeVersion(app_ + "\\old", true);
  updater::removeOldVersions(app_ + "\\4.0.0-rc", short_path);
  EXPECT_TRUE(FileExists(app_ + "\\Release 4.0.1\\qz_versioninfo.txt"));
  EXPECT_FALSE(FileExists(app_ + "\\old"));
}

TEST(RemoveOldVersionsLinks, NeitherFollowsNorRemovesLinks) {
  // Made on the host: a link app\linked-outside to the marked folder
  // outside\4.0.0, beside a marked folder app\3.0.0.
  const std::string root = test_support::BuildPath("test-scratch\\cleanup-links");
  updater::removeOldVersions(root + "\\app\\4.0.1", root + "\\app\\4.0.2");
  EXPECT_TRUE(FileExists(root + "\\outside\\4.0.0\\sub\\data.bin"));
  EXPECT_TRUE(FileExists(root + "\\app\\linked-outside\\qz_versioninfo.txt"));
  EXPECT_TRUE(FileExists(root + "\\app\\4.0.1\\sub\\data.bin"));
  EXPECT_FALSE(FileExists(root + "\\app\\3.0.0\\sub\\data.bin"));  // a marked folder itself
}

TEST_F(RemoveOldVersions, AFolderInUseStaysWithItsMarkerAndEndsTheRemoval) {
  MakeVersion(app_ + "\\4.0.1", true);
  MakeVersion(app_ + "\\in-use", true);
  std::string message;
  {
    HeldOpen running(app_ + "\\in-use\\sub\\data.bin");
    try {
      updater::removeOldVersions(app_ + "\\4.0.1", app_ + "\\4.0.2");
      ADD_FAILURE() << "no failure raised";
    } catch (const platform::Failure& failure) {
      message = failure.what();
    }
  }
  EXPECT_NE(message.find("in-use"), std::string::npos) << message;
  EXPECT_TRUE(FileExists(app_ + "\\in-use\\sub\\data.bin"));
  EXPECT_FALSE(FileExists(app_ + "\\in-use\\Harrowmere.exe"));
  ASSERT_TRUE(FileExists(app_ + "\\in-use\\qz_versioninfo.txt"));  // there or put back
  EXPECT_EQ(ReadFile(app_ + "\\in-use\\qz_versioninfo.txt"), "");
  EXPECT_TRUE(FileExists(app_ + "\\4.0.1\\sub\\data.bin"));
}

// A folder named like a device, made through the "\\?\" form that takes
// names as they stand: listed as a folder, but its plain path opens the
// device, so its identity cannot be read. Removed again when the test ends.
class DeviceNamedFolder {
 public:
  explicit DeviceNamedFolder(const std::string& path) : path_(L"\\\\?\\" + Wide(path)) {
    EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << path;
    HANDLE marker = CreateFileW((path_ + L"\\qz_versioninfo.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(marker, INVALID_HANDLE_VALUE) << path;
    CloseHandle(marker);
  }
  ~DeviceNamedFolder() {
    DeleteFileW((path_ + L"\\qz_versioninfo.txt").c_str());
    RemoveDirectoryW(path_.c_str());
  }
  bool Marked() const { return GetFileAttributesW((path_ + L"\\qz_versioninfo.txt").c_str()) != INVALID_FILE_ATTRIBUTES; }

 private:
  std::wstring path_;
};

TEST_F(RemoveOldVersions, KeepsAFolderWhoseIdentityCannotBeRead) {
  // (running folder, marked folder that must stay); the new folder is 4.0.1.
  // A running folder whose identity cannot be read cannot be told from any
  // marked folder, so all of them stay.
  const struct {
    const char* running;
    const char* unreadable;  // a marked folder whose identity cannot be read, or none
    const char* kept;
  } cases[] = {
      {"4.0.0", "nul", nullptr},
      {"con", nullptr, "3.9.0"},
  };
  for (const auto& c : cases) {
    const std::string app = test_support::FreshFolder(std::string("cleanup\\identity-") + c.running);
    MakeVersion(app + "\\4.0.0", true);
    MakeVersion(app + "\\4.0.1", true);
    if (c.kept != nullptr) MakeVersion(app + "\\" + c.kept, true);
    std::optional<DeviceNamedFolder> unreadable;
    if (c.unreadable != nullptr) {
      unreadable.emplace(app + "\\" + c.unreadable);
      MakeVersion(app + "\\3.9.0", true);  // an old version beside it goes
    }
    EXPECT_EQ(test_support::FailureOf([&] { updater::removeOldVersions(app + "\\" + c.running, app + "\\4.0.1"); }),
              "")
        << c.running;
    if (unreadable) {
      EXPECT_TRUE(unreadable->Marked()) << c.running;
      EXPECT_FALSE(FileExists(app + "\\3.9.0")) << c.running;
    }
    if (c.kept != nullptr) {
      EXPECT_TRUE(FileExists(app + "\\" + c.kept + "\\qz_versioninfo.txt")) << c.running;
    }
    EXPECT_TRUE(FileExists(app + "\\4.0.1\\sub\\data.bin")) << c.running;
  }
}

TEST_F(RemoveOldVersions, RaisesWhenTheApplicationFolderCannotBeListed) {
  EXPECT_THROW(updater::removeOldVersions(app_ + "\\missing\\4.0.0", app_ + "\\missing\\4.0.1"), platform::Failure);
}

TEST(CleanTemporaryFiles, EmptiesTheScratchFolderAndDeletesTheArchive) {
  const std::string downloads = test_support::FreshFolder("cleanup\\downloads");
  const std::string scratch = downloads + "\\version_4.0.1_files";
  MakeVersion(scratch, false);
  WriteFile(scratch + "\\log_01_01_2026.txt", "");
  WriteFile(downloads + "\\version4.0.1.zip", "PK");
  WriteFile(downloads + "\\version4.0.0.zip", "PK");

  updater::cleanTemporaryFiles(downloads + "\\version4.0.1.zip", {"http://x/p.zip", "4.0.1"});

  EXPECT_TRUE(FileExists(scratch));
  EXPECT_FALSE(FileExists(scratch + "\\sub"));
  EXPECT_FALSE(FileExists(scratch + "\\log_01_01_2026.txt"));
  EXPECT_FALSE(FileExists(downloads + "\\version4.0.1.zip"));
  EXPECT_TRUE(FileExists(downloads + "\\version4.0.0.zip"));  // another version's archive stays
}

TEST(CleanTemporaryFiles, IgnoresWhatItCannotRemove) {
  const std::string downloads = test_support::FreshFolder("cleanup\\downloads-held");
  WriteFile(downloads + "\\version4.0.1.zip", "PK");
  HeldOpen held(downloads + "\\version4.0.1.zip");
  EXPECT_NO_THROW(updater::cleanTemporaryFiles(downloads + "\\version4.0.1.zip", {"", "4.0.1"}));  // no scratch folder
  EXPECT_TRUE(FileExists(downloads + "\\version4.0.1.zip"));
}

// A package that came with a chunk index stays as the only seed; without an
// index every seed goes. Other files stay either way.
TEST(CleanTemporaryFiles, KeepsAnIndexedPackageAsTheOnlySeed) {
  const struct {
    const char* name;
    bool indexed;
  } cases[] = {{"indexed", true}, {"plain", false}};
  for (const auto& c : cases) {
    const std::string downloads = test_support::FreshFolder(std::string("cleanup\\seed-") + c.name);
    WriteFile(downloads + "\\version4.0.1.zip", "PK new");
    WriteFile(downloads + "\\seed_4.0.0.zip", "PK old");
    WriteFile(downloads + "\\seed_.zip", "not a seed's name");
    WriteFile(downloads + "\\version4.0.0.zip.part", "partial");
    updater::VersionInfo info{"http://x/p.zip", "4.0.1", std::string(64, 'a')};
    if (c.indexed) info.ChunksUrl = "http://x/p.zip.chunks";
    updater::cleanTemporaryFiles(downloads + "\\version4.0.1.zip", info);
    EXPECT_FALSE(FileExists(downloads + "\\version4.0.1.zip")) << c.name;
    EXPECT_EQ(FileExists(downloads + "\\seed_4.0.1.zip"), c.indexed) << c.name;
    if (c.indexed) {
      EXPECT_EQ(ReadFile(downloads + "\\seed_4.0.1.zip"), "PK new");
    }
    EXPECT_FALSE(FileExists(downloads + "\\seed_4.0.0.zip")) << c.name;
    EXPECT_TRUE(FileExists(downloads + "\\seed_.zip")) << c.name;
    EXPECT_TRUE(FileExists(downloads + "\\version4.0.0.zip.part")) << c.name;
  }
}

}  // namespace
