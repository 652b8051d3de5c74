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

// Waits for a file to hold something, and gives its bytes ("" when it still
// holds nothing after ten minutes).
std::string WaitForContent(const std::string& file) {
  for (int i = 0; i < 12000 && ts::ReadFile(file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ts::ReadFile(file);
}

// The application manifest that a program file carries ("" without one).
std::string ManifestOf(const std::string& program) {
  const std::wstring path(program.begin(), program.end());
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) return "";
  std::string text;
  if (HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */)) {
    text.assign(static_cast<const char*>(LockResource(LoadResource(image, manifest))), SizeofResource(image, manifest));
  }
  FreeLibrary(image);
  return text;
}

}  // namespace

// The main program (the recorder) waits at a gate once it has started, so the
// test sees whether the launcher ends before the main program goes on or
// waits for it, whatever the machine's speed.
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
    // The launcher's current folder, which the main program gets too.
    const std::string cwd = app + "\\current";
    ts::MakeFolders(cwd);
    int n = 0;
    for (const auto& c : cases) {
      const std::string record = app + "\\record" + std::to_string(++n) + ".txt";
      const std::string gate = app + "\\gate" + std::to_string(n);
      ts::WriteFile(record, "");
      SetEnvironmentVariableA("RECORD_FILE", record.c_str());
      SetEnvironmentVariableA("RECORD_GATE", gate.c_str());
      const std::string start = app + "\\harrowmere.exe";
      const std::string label = std::string(folder) + ": " + platform::cmdline::Compose("", c.args);
      ts::Started launcher(start, platform::cmdline::Compose(start, c.args), cwd);
      const std::string main_id = WaitForContent(gate + ".waiting");
      ASSERT_NE(main_id, "") << label << ": the main program did not start";
      if (c.waits) {
        // A launcher that did not wait would have ended right after the start.
        EXPECT_FALSE(launcher.EndsWithin(1000)) << label;
      } else {
        EXPECT_TRUE(launcher.EndsWithin(600'000)) << label;
        EXPECT_EQ(ts::ReadFile(record), "") << label;
      }
      ts::WriteFile(gate, "");
      const ts::RunResult r = launcher.Finish();
      const std::string at_end = ts::ReadFile(record);
      const std::string line = WaitForContent(record);
      ts::EndProcess(std::stoul(main_id));
      EXPECT_EQ(r.exit_code, 0u) << label << r.err;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(line, platform::cmdline::Quote(main_program) + c.passed + "|cwd=" + cwd +
                          "|stdin=null|stdout=null|stderr=null\n")
          << label;
      if (c.waits) {
        EXPECT_EQ(at_end, line) << label;
      }
    }
  }
  SetEnvironmentVariableA("RECORD_FILE", nullptr);
  SetEnvironmentVariableA("RECORD_GATE", nullptr);
}

// A main program path of 255 characters: past the point from which it goes to
// the system in the extended form, and within what wine starts (no program
// whose path passes MAX_PATH; Windows starts one up to 32,767 characters).
TEST(Launcher, StartsAMainProgramWhosePathIsLong) {
  const std::string tail = "\\4.0.0\\Harrowmere.exe";
  const std::string base = ts::FreshFolder("launcher\\long");
  const std::string app = MakeAppFolder("launcher\\long\\" + std::string(255 - base.size() - 1 - tail.size(), 'a'));
  const std::string main_program = app + tail;
  ASSERT_EQ(main_program.size(), 255u);
  const std::string record = app + "\\record.txt";
  ts::WriteFile(record, "");
  SetEnvironmentVariableA("RECORD_FILE", record.c_str());
  const std::string start = app + "\\harrowmere.exe";
  const ts::RunResult r = ts::Run(start, platform::cmdline::Quote(start));
  SetEnvironmentVariableA("RECORD_FILE", nullptr);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::string started = platform::cmdline::Quote(main_program) + " \"\"|";
  EXPECT_EQ(WaitForContent(record).substr(0, started.size()), started);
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
  FreeLibrary(image);

  // Both programs' manifests declare that they take long paths, and neither
  // asks for a level of rights.
  for (const char* program : {"bin\\launcher.exe", "bin\\updater.exe"}) {
    const std::string manifest_text = ManifestOf(ts::BuildPath(program));
    EXPECT_NE(manifest_text.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << program;
    EXPECT_NE(manifest_text.find("xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\""),
              std::string::npos)
        << program;
    EXPECT_EQ(manifest_text.find("requestedExecutionLevel"), std::string::npos) << program;
#ifdef _WIN64
    EXPECT_NE(manifest_text.find("processorArchitecture=\"amd64\""), std::string::npos) << program;
#else
    EXPECT_NE(manifest_text.find("processorArchitecture=\"x86\""), std::string::npos) << program;
#endif
  }

  // Windowless: the launcher is a GUI-subsystem program, the updater a console one.
  const auto subsystem = [](const std::string& exe) {
    const std::string bytes = ts::ReadFile(ts::BuildPath(exe));
    const auto pe = *reinterpret_cast<const DWORD*>(bytes.data() + 0x3C);
    return *reinterpret_cast<const WORD*>(bytes.data() + pe + 4 + 20 + 68);
  };
  EXPECT_EQ(subsystem("bin\\launcher.exe"), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(subsystem("bin\\updater.exe"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}
