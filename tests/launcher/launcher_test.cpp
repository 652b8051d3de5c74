// The launcher: its command-line table, the main program's command line,
// the wait in the uninstall case, and its resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/cmdline.h"
#include "windows_test_support.h"

namespace ts = test_support;

namespace {

// An application folder with the launcher as its start program and the
// recorder as version 4.0.0's main program.
std::string MakeAppFolder(const std::string& name, bool with_main_program = true) {
  const std::string app = ts::FreshFolder(name);
  ts::CopyFileTo(ts::BuildPath("bin\\launcher.exe"), app + "\\harrowmere.exe");
  if (with_main_program) {
    ts::MakeFolders(app + "\\4.0.0");
    ts::CopyFileTo(ts::BuildPath("bin\\recorder.exe"), app + "\\4.0.0\\Harrowmere.exe");
  }
  return app;
}

std::string WaitForRecord(const std::string& file) {
  for (int i = 0; i < 200 && ts::ReadFile(file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ts::ReadFile(file);
}

}  // namespace

TEST(Launcher, StartsTheMainProgramOfItsVersion) {
  const struct {
    std::vector<std::string> args;
    const char* passed;  // what follows the main program's path on its command line
    bool waits;
  } cases[] = {
      {{}, " \"\"", false},
      {{"--uninstallApplication"}, " --uninstallApplication", true},
      {{"--uninstallApplication", "more"}, " --uninstallApplication", true},
      {{"--UninstallApplication"}, " \"\"", false},
      {{"other", "--uninstallApplication"}, " \"\"", false},
      {{"Test"}, " \"\"", false},
  };
  for (const char* folder : {"launcher\\app", "launcher\\app with blank"}) {
    const std::string app = MakeAppFolder(folder);
    const std::string main_program = app + "\\4.0.0\\Harrowmere.exe";
    for (const auto& c : cases) {
      const std::string record = app + "\\record.txt";
      ts::WriteFile(record, "");
      SetEnvironmentVariableA("RECORD_FILE", record.c_str());
      SetEnvironmentVariableA("RECORD_SLEEP_MS", "1000");
      const std::string start = app + "\\harrowmere.exe";
      const ts::RunResult r = ts::Run(start, platform::cmdline::Compose(start, c.args));
      const std::string at_end = ts::ReadFile(record);
      const std::string line = WaitForRecord(record);
      const std::string label = std::string(folder) + ": " + platform::cmdline::Compose("", c.args);
      EXPECT_EQ(r.exit_code, 0u) << label << r.err;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(line, platform::cmdline::Quote(main_program) + c.passed + "|stdout=char\n") << label;
      if (c.waits) {
        EXPECT_GE(r.seconds, 0.95) << label;
        EXPECT_EQ(at_end, line) << label;
      } else {
        EXPECT_LT(r.seconds, 0.8) << label;
        EXPECT_EQ(at_end, "") << label;
      }
    }
  }
  SetEnvironmentVariableA("RECORD_SLEEP_MS", nullptr);
}

TEST(Launcher, TestModeAnswersOkAndStartsNothing) {
  const std::string app = MakeAppFolder("launcher\\test-mode", /*with_main_program=*/false);
  const ts::RunResult r = ts::Run(app + "\\harrowmere.exe", "harrowmere.exe test --uninstallApplication");
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, "ok");
}

TEST(Launcher, AMissingMainProgramEndsWithStatus2) {
  const std::string app = MakeAppFolder("launcher\\missing", /*with_main_program=*/false);
  const std::string start = app + "\\harrowmere.exe";
  for (const std::string& line : {start, start + " --uninstallApplication"}) {
    const ts::RunResult r = ts::Run(start, line);
    EXPECT_EQ(r.exit_code, 2u) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find(app + "\\4.0.0\\Harrowmere.exe"), std::string::npos) << r.err;
  }
}

TEST(Launcher, PlaceholderSettingsFailTheSelfTest) {
  for (const char* variant : {"launcher-no-app-name", "launcher-no-version"}) {
    const ts::RunResult r = ts::Run(ts::BuildPath(std::string("variants\\") + variant + "\\launcher.exe"),
                                    "launcher.exe test");
    EXPECT_EQ(r.exit_code, 2u) << variant;
    EXPECT_EQ(r.out, "") << variant;
    EXPECT_EQ(r.err, "No AppName or Version provided") << variant;
  }
}

TEST(Launcher, CarriesItsIconAndManifestAndHasNoConsole) {
  const std::wstring path = []() {
    const std::string p = ts::BuildPath("bin\\launcher.exe");
    return std::wstring(p.begin(), p.end());
  }();
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);

#pragma pack(push, 2)
  struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
  };
  struct GroupHeader {
    WORD reserved, type, count;
  };
#pragma pack(pop)
  HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(image, group)));
  ASSERT_EQ(header->count, 6);
  const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  const int sizes[] = {16, 32, 48, 64, 128, 256};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
  }

  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(image, manifest))),
                         SizeofResource(image, manifest));
  EXPECT_NE(text.find("name=\"controls\" version=\"1.0.0.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
  EXPECT_EQ(text.find("requestedExecutionLevel"), std::string::npos);
#ifdef _WIN64
  EXPECT_NE(text.find("processorArchitecture=\"amd64\""), std::string::npos);
#else
  EXPECT_NE(text.find("processorArchitecture=\"x86\""), std::string::npos);
#endif
  FreeLibrary(image);

  // Windowless: the launcher is a GUI-subsystem program, the updater a console one.
  const auto subsystem = [](const std::string& exe) {
    const std::string bytes = ts::ReadFile(ts::BuildPath(exe));
    const auto pe = *reinterpret_cast<const DWORD*>(bytes.data() + 0x3C);
    return *reinterpret_cast<const WORD*>(bytes.data() + pe + 4 + 20 + 68);
  };
  EXPECT_EQ(subsystem("bin\\launcher.exe"), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(subsystem("bin\\updater.exe"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}
