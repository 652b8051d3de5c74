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

TEST(Extended, ConvertsOnlyAbsolutePlainPaths) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Apps\\4.0.1\\updater.exe", "\\\\?\\C:\\Apps\\4.0.1\\updater.exe"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\Apps\\4.0.1", "\\\\?\\UNC\\server\\share\\Apps\\4.0.1"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\server\\share\\", "\\\\?\\UNC\\server\\share\\"},
      {"C:\\Apps\\na\xC3\xAFve \xF0\x9F\x99\x82\\x.txt", "\\\\?\\C:\\Apps\\na\xC3\xAFve \xF0\x9F\x99\x82\\x.txt"},
      // Already extended, or a device: as they are.
      {"\\\\?\\C:\\Apps\\4.0.1", "\\\\?\\C:\\Apps\\4.0.1"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      {"\\\\.\\C:\\Apps", "\\\\.\\C:\\Apps"},
      // Relative: to the current folder, a drive's current folder, the current drive.
      {"Apps\\4.0.1", "Apps\\4.0.1"},
      {"C:Apps\\4.0.1", "C:Apps\\4.0.1"},
      {"C:", "C:"},
      {"\\Apps\\4.0.1", "\\Apps\\4.0.1"},
      {"\\\\server", "\\\\server"},
      {"", ""},
      // Not plain: the system would change these before using them, the
      // extended form would not.
      {"C:/Apps/4.0.1", "C:/Apps/4.0.1"},
      {"C:\\Apps\\..\\4.0.1", "C:\\Apps\\..\\4.0.1"},
      {"C:\\Apps\\.\\4.0.1", "C:\\Apps\\.\\4.0.1"},
      {"C:\\Apps\\\\4.0.1", "C:\\Apps\\\\4.0.1"},
      {"C:\\Apps\\4.0.1\\", "C:\\Apps\\4.0.1\\"},
      {"C:\\Apps\\4.0.1.\\x", "C:\\Apps\\4.0.1.\\x"},
      {"C:\\Apps\\4.0.1 ", "C:\\Apps\\4.0.1 "},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\a\\..\\b"},
      {"C:\\Apps\\nul", "C:\\Apps\\nul"},
      {"C:\\Apps\\COM1.txt", "C:\\Apps\\COM1.txt"},
      {"C:\\nul\\x", "\\\\?\\C:\\nul\\x"},  // only a last element stands for a device
  };
  for (const auto& c : cases) EXPECT_EQ(path::Extended(c.in), c.out) << c.in;
}

TEST(ForSystem, ExtendsAbsolutePlainPathsFromTheLimitOn) {
  const std::string folder = "C:\\Apps\\";
  const std::string below = folder + std::string(path::kPlainFormLimit - 1 - folder.size(), 'a');
  const std::string at = below + "b";
  EXPECT_EQ(path::ForSystem(below), below);
  EXPECT_EQ(path::ForSystem(at), "\\\\?\\" + at);
  const std::string share = "\\\\server\\share\\" + std::string(400, 'x');
  EXPECT_EQ(path::ForSystem(share), "\\\\?\\UNC\\server\\share\\" + std::string(400, 'x'));
  // A long path that is not plain or not absolute goes as it is.
  for (const std::string& other : {at + "\\..\\c", std::string(300, 'r'), "\\\\?\\" + at}) {
    EXPECT_EQ(path::ForSystem(other), other);
  }
}
