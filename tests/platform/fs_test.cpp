// The file-system layer over Win32, under wine.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scratch_folder.h"

namespace fs = platform::fs;
namespace sc = scratch;

namespace {

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Stat, ReportsKindSizeAndReadOnlyStateFollowingLinks) {
  const std::string dir = sc::Fresh("fs/stat");
  sc::Put(dir + "\\locked.txt", "x");
  sc::SetReadOnly(dir + "\\locked.txt");
  // The checks below rely on this folder holding plain.txt of 5 bytes, the folder sub, the links
  // to-sub and to-plain, and a dangling link.
  const std::string links = sc::Linked("stat");

  auto [plain, plain_err] = fs::Stat(links + "\\plain.txt");
  ASSERT_TRUE(plain_err.ok()) << plain_err.text();
  EXPECT_FALSE(plain.is_directory);
  EXPECT_EQ(plain.size, 5u);
  // The mode comes from the read-only attribute: 0666 when the file is writable, 0444 when it is
  // read-only.
  EXPECT_EQ(plain.mode, 0666u);
  EXPECT_EQ(fs::Stat(dir + "\\locked.txt").first.mode, 0444u);
  EXPECT_TRUE(fs::Stat(links + "\\sub").first.is_directory);
  EXPECT_TRUE(fs::Stat(links + "\\to-sub").first.is_directory);
  EXPECT_EQ(fs::Stat(links + "\\to-plain").first.size, 5u);
  // Stat follows the link, so is_link is false even for a link; a handle opened with kNoFollow
  // reports it, as the File test shows.
  EXPECT_FALSE(fs::Stat(links + "\\to-sub").first.is_link);  // only an open handle tells
}

TEST(Stat, FailuresNameOperationPathAndReason) {
  const std::string dir = sc::Fresh("fs/stat-fail");
  sc::Put(dir + "\\file", "x");
  for (const std::string& bad :
       {dir + "\\missing", dir + "\\file\\below", sc::Linked("stat") + "\\dangling", std::string()}) {
    auto [info, err] = fs::Stat(bad);
    ASSERT_TRUE(err) << bad;
    // An empty path gives "stat: " with nothing between the operation and the colon.
    const std::string prefix = bad.empty() ? "stat: " : "stat " + bad + ": ";
    EXPECT_TRUE(StartsWith(err.text(), prefix)) << err.text();
    // The text must run past the prefix, so a reason has to follow it.
    EXPECT_GT(err.text().size(), prefix.size()) << "no reason given";
  }
}

TEST(Chmod, OnlyTheOwnerWriteBitCounts) {
  const std::string file = sc::Fresh("fs/chmod") + "\\f.txt";
  sc::Put(file, "x");
  // 0577 lacks only 0200, owner-write, and makes the file read-only; 0200 alone makes it writable
  // again, so the group and other bits change nothing.
  EXPECT_TRUE(fs::Chmod(file, 0577).ok());  // everything but owner-write
  EXPECT_TRUE(sc::IsReadOnly(file));
  EXPECT_TRUE(fs::Chmod(file, 0200).ok());
  EXPECT_FALSE(sc::IsReadOnly(file));
  // A missing file gives an error, which tests true.
  EXPECT_TRUE(fs::Chmod(file + ".missing", 0666));
}

TEST(MkdirAll, MakesMissingLevelsAndRefusesFilesInTheWay) {
  const std::string dir = sc::Fresh("fs/mkdirall");
  sc::Put(dir + "\\file", "x");
  struct Case {
    std::string path;
    bool ok;
    std::string made;  // a folder that must exist afterwards
  };
  const Case cases[] = {
      {dir + "\\a\\b\\c", true, dir + "\\a\\b\\c"},
      {dir + "\\a\\b", true, dir + "\\a\\b"},  // exists already
      {dir + "\\s/t\\\\u/", true, dir + "\\s\\t\\u"},
      {dir + "\\v\\\\\\", true, dir + "\\v"},
      {dir + "\\file", false, ""},
      {dir + "\\file\\x\\y", false, ""},
  };
  for (const Case& c : cases) {
    const platform::Error err = fs::MkdirAll(c.path, 0755);
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.text();
    if (!c.made.empty()) {
      EXPECT_TRUE(sc::IsFolder(c.made)) << c.made;
    }
  }
  EXPECT_EQ(sc::Get(dir + "\\file"), "x");
}

TEST(RemoveAll, RemovesReadOnlyContentAndCountsMissingAsRemoved) {
  const std::string dir = sc::Fresh("fs/removeall");
  const std::string tree = dir + "\\tree";
  sc::MakeFolder(tree);
  sc::MakeFolder(tree + "\\deep");
  sc::MakeFolder(tree + "\\deep\\deeper");
  sc::Put(tree + "\\deep\\deeper\\ro.txt", "x");
  sc::SetReadOnly(tree + "\\deep\\deeper\\ro.txt");
  // A read-only folder with a read-only file inside it: both must become deletable before they can
  // go.
  sc::SetReadOnly(tree + "\\deep");
  sc::Put(tree + "\\top.txt", "x");
  EXPECT_TRUE(fs::RemoveAll(tree).ok());
  EXPECT_FALSE(sc::Present(tree));
  // Removing what is already gone succeeds, even when its parent is missing too.
  EXPECT_TRUE(fs::RemoveAll(tree).ok());
  EXPECT_TRUE(fs::RemoveAll(dir + "\\missing\\below").ok());
  sc::Put(dir + "\\lone.txt", "x");
  sc::SetReadOnly(dir + "\\lone.txt");
  EXPECT_TRUE(fs::RemoveAll(dir + "\\lone.txt").ok());
  EXPECT_FALSE(sc::Present(dir + "\\lone.txt"));
}

TEST(RemoveAll, GoesOnPastAFailureAndReportsTheFirst) {
  const std::string dir = sc::Fresh("fs/removeall-held");
  const std::string tree = dir + "\\tree";
  sc::MakeFolder(tree);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) sc::Put(tree + "\\" + name, name);
  // b.txt is held open without delete sharing, so its removal fails, while a.txt and c.txt on
  // either side of it are still removed.
  sc::Held held(tree + "\\b.txt", GENERIC_READ, FILE_SHARE_READ);  // no delete sharing
  const platform::Error err = fs::RemoveAll(tree);
  ASSERT_TRUE(err);
  // The error names the "remove" operation and the first path that failed.
  EXPECT_TRUE(StartsWith(err.text(), "remove " + tree + "\\b.txt: ")) << err.text();
  EXPECT_FALSE(sc::Present(tree + "\\a.txt"));
  EXPECT_FALSE(sc::Present(tree + "\\c.txt"));
  EXPECT_EQ(sc::Get(tree + "\\b.txt"), "b.txt");
}

TEST(RemoveAll, NeverEntersALink) {
  const std::string dir = sc::Linked("removeall");
  // The tree holds a link out to `outside`, and keep.txt beyond that link must survive the
  // removal.
  const platform::Error err = fs::RemoveAll(dir + "\\tree");
  EXPECT_EQ(sc::Get(dir + "\\outside\\keep.txt"), "keep");
  EXPECT_FALSE(sc::Present(dir + "\\tree\\own.txt"));
  // Wine can delete no symbolic link itself; Windows removes it as itself.
  if (!sc::UnderWine()) {
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_FALSE(sc::Present(dir + "\\tree"));
  }
  // The error is ignored: this only clears away the link, and keep.txt is then checked again.
  fs::RemoveAll(dir + "\\link").Ignore();
  EXPECT_EQ(sc::Get(dir + "\\outside\\keep.txt"), "keep");
}

TEST(File, ListsEntriesWithKindsAndReadsAtOffsets) {
  const std::string dir = sc::Linked("list");

  auto [folder, open_err] = fs::Open(dir, fs::kReadOnly, 0);
  ASSERT_TRUE(open_err.ok()) << open_err.text();
  auto [entries, list_err] = folder.ReadEntries();
  ASSERT_TRUE(list_err.ok()) << list_err.text();
  std::vector<std::string> seen;
  for (const fs::Entry& e : entries) {
    seen.push_back(e.name + (e.kind == fs::Kind::kDirectory ? "/dir" : e.kind == fs::Kind::kLink ? "/link" : "/file"));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d/dir", "f.txt/file", "l/link"}));
  auto [names, names_err] = folder.ReadNames();
  EXPECT_EQ(names.size(), 3u) << names_err.text();
  EXPECT_TRUE(folder.Close().ok());

  auto [file, file_err] = fs::Open(dir + "\\f.txt", fs::kReadOnly, 0);
  ASSERT_TRUE(file_err.ok());
  char buffer[8] = {};
  // ReadAt takes buffer, count and offset: 4 bytes from offset 6 of the 10-byte f.txt give "6789",
  // so it holds "0123456789". At offset 10, its end, or past it, 0 bytes come back.
  EXPECT_EQ(file.ReadAt(buffer, 4, 6).first, 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file.ReadAt(buffer, 4, 10).first, 0u);
  EXPECT_EQ(file.ReadAt(buffer, 4, 1000).first, 0u);
  EXPECT_EQ(file.Stat().first.size, 10u);
  auto [names_of_file, not_a_folder] = file.ReadNames();
  // ReadNames on a file handle is an error.
  EXPECT_TRUE(not_a_folder);
  EXPECT_TRUE(file.Close().ok());
  // A second Close gives an error.
  EXPECT_TRUE(file.Close());  // twice

  // kNoFollow opens the link itself, so Stat on that handle reports is_link; the real folder d
  // opened the same way does not.
  auto [link, link_err] = fs::Open(dir + "\\l", fs::kReadOnly | fs::kNoFollow, 0);
  ASSERT_TRUE(link_err.ok()) << link_err.text();
  EXPECT_TRUE(link.Stat().first.is_link);
  auto [real, real_err] = fs::Open(dir + "\\d", fs::kReadOnly | fs::kNoFollow, 0);
  EXPECT_FALSE(real.Stat().first.is_link);
}
