// The folder of the running program, the installed version and the
// application folder, as programs started with various command lines see them.
#include <gtest/gtest.h>

#include "windows_test_support.h"

namespace ts = test_support;

namespace {

// The three values the probe prints: the program's folder, the version taken from that folder's
// name, and the folder above it.
struct Location {
  std::string dir, version, app;
};

// An empty `current_dir` is passed on to Run unchanged; the probe's output must hold at least
// three LF-ended lines.
Location Probe(const std::string& command_line, const std::string& current_dir = "") {
  const ts::RunResult r = ts::Run(ts::BuildPath("bin\\location_probe.exe"), command_line, current_dir);
  EXPECT_EQ(r.exit_code, 0u);
  Location l;
  // a, b and c are the positions of the first three LFs; c being npos means fewer than three lines
  // were printed.
  std::size_t a = r.out.find('\n'), b = r.out.find('\n', a + 1), c = r.out.find('\n', b + 1);
  if (c == std::string::npos) {
    ADD_FAILURE() << "probe printed: " << r.out;
    return l;
  }
  l.dir = r.out.substr(0, a);
  l.version = r.out.substr(a + 1, b - a - 1);
  l.app = r.out.substr(b + 1, c - b - 1);
  return l;
}

}  // namespace

TEST(FolderLocation, FollowsTheProgramPathLexically) {
  const struct {
    const char* line;
    Location expected;
  } cases[] = {
      {"C:\\Programs\\App\\4.0.0\\updater.exe", {"C:\\Programs\\App\\4.0.0", "4.0.0", "C:\\Programs\\App"}},
      {"C:/Programs/App/4.0.0/updater.exe", {"C:\\Programs\\App\\4.0.0", "4.0.0", "C:\\Programs\\App"}},
      {"C:\\Programs\\App\\4.0.0\\..\\4.0.1\\updater.exe", {"C:\\Programs\\App\\4.0.1", "4.0.1", "C:\\Programs\\App"}},
      {"C:\\4.0.0\\updater.exe", {"C:\\4.0.0", "4.0.0", "C:\\"}},
      {"C:\\updater.exe", {"C:\\", "", "C:\\"}},
      {"\"C:\\Program Files\\App\\4.0.0\\updater.exe\" test", {"C:\\Program Files\\App\\4.0.0", "4.0.0", "C:\\Program Files\\App"}},
      {"c:\\programs\\app\\4.0.0-RC\\updater.exe", {"c:\\programs\\app\\4.0.0-RC", "4.0.0-RC", "c:\\programs\\app"}},
      {"C:\\Nowhere\\\\Deep//4.0.0\\.\\updater.exe", {"C:\\Nowhere\\Deep\\4.0.0", "4.0.0", "C:\\Nowhere\\Deep"}},
      {"\\\\.\\C:\\App\\4.0.0\\updater.exe", {"\\\\.\\C:\\App\\4.0.0", "4.0.0", "\\\\.\\C:\\App"}},
      {"\\\\?\\C:\\App\\4.0.0\\updater.exe", {"\\\\?\\C:\\App\\4.0.0", "4.0.0", "\\\\?\\C:\\App"}},
  };
  // In the drive-root case the version is empty and the application folder is the root itself.
  for (const auto& c : cases) {
    const Location got = Probe(c.line);
    EXPECT_EQ(got.dir, c.expected.dir) << c.line;
    EXPECT_EQ(got.version, c.expected.version) << c.line;
    EXPECT_EQ(got.app, c.expected.app) << c.line;
  }
}

// A program name with no folder resolves against the current folder the probe was started in.
TEST(FolderLocation, ABareProgramNameUsesTheCurrentFolder) {
  const std::string work = ts::FreshFolder("location\\Work");
  ts::MakeFolders(work + "\\4.0.0");
  const Location got = Probe("updater.exe", work + "\\4.0.0");
  EXPECT_EQ(got.dir, work + "\\4.0.0");
  EXPECT_EQ(got.version, "4.0.0");
  EXPECT_EQ(got.app, work);
}

// A command line of only blanks names no program, and each value is printed as "raised: " followed
// by the failure.
TEST(FolderLocation, WithoutAProgramPathAllThreeRaise) {
  const Location got = Probe(" \t ");
  // rfind with start position 0 returns 0 only when the text starts with "raised: ".
  EXPECT_EQ(got.dir.rfind("raised: ", 0), 0u) << got.dir;
  EXPECT_EQ(got.version.rfind("raised: ", 0), 0u) << got.version;
  EXPECT_EQ(got.app.rfind("raised: ", 0), 0u) << got.app;
}

// With an empty command line the folder is the one the probe executable lies in.
TEST(FolderLocation, AnEmptyCommandLineGivesTheProgramFilesFolder) {
  const Location got = Probe("");
  EXPECT_EQ(got.dir, ts::BuildPath("bin"));
}
