// RemoveDirectory and CreateDirectory.
#include "updater/directory/directory.h"

#include <gtest/gtest.h>

#include "scratch_folder.h"
#include "platform/fs.h"

namespace sc = scratch;

// RemoveDirectory empties a folder, read-only files at any depth included, but keeps the folder
// itself.
TEST(RemoveDirectory, EmptiesNestedReadOnlyContentAndKeepsTheFolder) {
  const std::string dir = sc::Fresh("directory/nested");
  EXPECT_TRUE(updater::RemoveDirectory(dir).ok());  // empty: nothing to do
  sc::MakeFolder(dir + "\\a");
  sc::MakeFolder(dir + "\\a\\b");
  sc::Put(dir + "\\a\\b\\ro.txt", "x");
  sc::SetReadOnly(dir + "\\a\\b\\ro.txt");
  sc::Put(dir + "\\top.txt", "x");
  sc::SetReadOnly(dir + "\\top.txt");
  ASSERT_TRUE(updater::RemoveDirectory(dir).ok());
  EXPECT_TRUE(sc::IsFolder(dir));
  EXPECT_FALSE(sc::Present(dir + "\\a"));
  EXPECT_FALSE(sc::Present(dir + "\\top.txt"));
}

TEST(RemoveDirectory, MissingFolderAndFileGiveTheirFailures) {
  const std::string dir = sc::Fresh("directory/fail");
  const platform::Error missing = updater::RemoveDirectory(dir + "\\missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text().rfind("open " + dir + "\\missing: ", 0), 0u) << missing.text();
  sc::Put(dir + "\\file", "x");
  // A path naming a file fails, and the file is left as it was.
  EXPECT_TRUE(updater::RemoveDirectory(dir + "\\file"));
  EXPECT_EQ(sc::Get(dir + "\\file"), "x");
}

TEST(RemoveDirectory, StopsAtTheFirstEntryThatCannotGo) {
  const std::string dir = sc::Fresh("directory/held");
  for (const char* name : {"1", "2", "3", "4", "5"}) sc::Put(dir + "\\" + name, name);
  // The listing order decides which entries come before the held one.
  auto [folder, open_err] = platform::fs::Open(dir, platform::fs::kReadOnly, 0);
  ASSERT_TRUE(open_err.ok());
  const std::vector<std::string> order = folder.ReadNames().first;
  EXPECT_TRUE(folder.Close().ok());
  ASSERT_EQ(order.size(), 5u);

  // The third listed file is held open without delete sharing: the two before it go, it and those
  // after it stay, and the error names it.
  sc::Held held(dir + "\\" + order[2], GENERIC_READ, FILE_SHARE_READ);
  const platform::Error err = updater::RemoveDirectory(dir);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(order[2]), std::string::npos) << err.text();
  EXPECT_FALSE(sc::Present(dir + "\\" + order[0]));
  EXPECT_FALSE(sc::Present(dir + "\\" + order[1]));
  for (std::size_t i = 2; i < order.size(); ++i) EXPECT_TRUE(sc::Present(dir + "\\" + order[i])) << order[i];
}

TEST(RemoveDirectory, RefusesAFolderThatIsALinkAndNeverFollowsOne) {
  const std::string dir = sc::Linked("directory");
  // A link as the folder itself is refused outright, and nothing behind it is touched.
  const platform::Error refused = updater::RemoveDirectory(dir + "\\link");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("link or junction"), std::string::npos) << refused.text();
  EXPECT_EQ(sc::Get(dir + "\\outside\\keep.txt"), "keep");

  const platform::Error err = updater::RemoveDirectory(dir + "\\tree");
  EXPECT_EQ(sc::Get(dir + "\\outside\\keep.txt"), "keep");
  if (!sc::UnderWine()) {  // wine cannot delete the link itself, so the emptying stops there
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_FALSE(sc::Present(dir + "\\tree\\link"));
    EXPECT_FALSE(sc::Present(dir + "\\tree\\own.txt"));
  }
}

TEST(CreateDirectory, MakesEveryMissingLevelAndAcceptsAnExistingFolder) {
  const std::string dir = sc::Fresh("directory/create");
  for (std::uint32_t mode : {0755u, 0u, 0777u}) {
    // Mixed separators and a trailing backslash; modes of 0, 0755 and 0777 must all work.
    const std::string path = dir + "\\m" + std::to_string(mode) + "\\a\\b/c\\";
    EXPECT_TRUE(updater::CreateDirectory(path, mode).ok());
    EXPECT_TRUE(sc::IsFolder(dir + "\\m" + std::to_string(mode) + "\\a\\b\\c"));
    // A second call on the now-existing folder still succeeds.
    EXPECT_TRUE(updater::CreateDirectory(path, mode).ok());
  }
  sc::Put(dir + "\\file", "x");
  // A file in the way fails, both as the target and as a parent, and stays unchanged.
  EXPECT_TRUE(updater::CreateDirectory(dir + "\\file", 0755));
  EXPECT_TRUE(updater::CreateDirectory(dir + "\\file\\below", 0755));
  EXPECT_EQ(sc::Get(dir + "\\file"), "x");
}
