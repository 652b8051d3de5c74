#include "platform/path.h"

#include <gtest/gtest.h>

namespace path = platform::path;

TEST(MakePlain, FollowsTheLexicalRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Programs\\App\\4.0.0", "C:\\Programs\\App\\4.0.0"},
      {"C:/Programs/App/4.0.0/", "C:\\Programs\\App\\4.0.0"},
      {"C:\\a\\\\b\\.\\c\\", "C:\\a\\b\\c"},
      {"C:\\a\\..\\4.0.1", "C:\\4.0.1"},
      {"C:\\..\\..\\x", "C:\\x"},          // ".." vanishes directly after the root
      {"C:\\", "C:\\"},                    // a drive root keeps its backslash
      {"C:\\.", "C:\\"},
      {"C:\\4.0.0\\..", "C:\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"//server/share/a/../b", "\\\\server\\share\\b"},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},  // ".." stays at the start of a relative path
      {"a\\..", "."},
      {"", "."},
      {"./", "."},
      {"C:x\\..\\y", "C:y"},
      {"\\a\\b\\..", "\\a"},
      // A device or literal prefix keeps the element after it as the volume.
      {"\\\\.\\C:\\App\\4.0.0", "\\\\.\\C:\\App\\4.0.0"},
      {"\\\\?\\C:\\App\\4.0.0\\", "\\\\?\\C:\\App\\4.0.0"},
      {"//./C:/App/../x", "\\\\.\\C:\\x"},
      {"\\\\.\\C:\\..\\x", "\\\\.\\C:\\x"},  // ".." vanishes directly after the root
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\C:", "\\\\?\\C:"},
      {"\\\\.\\pipe\\.\\name", "\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::MakePlain(c.in), c.out) << c.in;
}

TEST(PathJoinAndParent, MakeTheirResultsPlain) {
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", "bin/tool.dll"), "C:\\Apps\\2.0.1\\bin\\tool.dll");
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", "a/../b.txt"), "C:\\Apps\\2.0.1\\b.txt");
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", "docs/"), "C:\\Apps\\2.0.1\\docs");
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", "./"), "C:\\Apps\\2.0.1");
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", "../x"), "C:\\Apps\\x");
  EXPECT_EQ(path::Join("C:\\Apps\\2.0.1", ""), "C:\\Apps\\2.0.1");
  EXPECT_EQ(path::Join("C:\\Apps\\", "..\\"), "C:\\");

  EXPECT_EQ(path::Parent("D:\\tmp\\Harrowmere\\version4.1.0.zip"), "D:\\tmp\\Harrowmere");
  EXPECT_EQ(path::Parent("C:\\x.zip"), "C:\\");
  EXPECT_EQ(path::Parent("C:\\a\\\\b"), "C:\\a");
  EXPECT_EQ(path::Parent("\\\\server\\share\\x"), "\\\\server\\share\\");
  EXPECT_EQ(path::Parent("\\\\.\\C:\\App\\4.0.0\\updater.exe"), "\\\\.\\C:\\App\\4.0.0");
  EXPECT_EQ(path::Parent("\\\\?\\C:\\x"), "\\\\?\\C:\\");
  EXPECT_EQ(path::Parent("x.zip"), ".");
  EXPECT_EQ(path::Base("C:\\a\\b.zip"), "b.zip");
}
