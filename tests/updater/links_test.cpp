// The start program and the starter script.
#include <windows.h>
#undef CopyFile
#undef CreateDirectory
#undef RemoveDirectory

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "updater/updater/links.h"
#include "windows_test_support.h"

namespace {

using test_support::BuildPath;
using test_support::FailureOf;
using test_support::FileExists;
using test_support::ReadFile;
using test_support::WriteFile;

std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// An application folder holding a start program and the version folder 4.1.0.
struct AppFolder {
  std::string app;
  std::string version;
};

AppFolder MakeAppFolder(const std::string& test, const std::string& version_name = "4.1.0") {
  AppFolder f;
  f.app = test_support::FreshFolder("links " + test);
  f.version = f.app + "\\" + version_name;
  test_support::MakeFolders(f.version);
  return f;
}

TEST(StarterScript, BytesForAnAsciiPath) {
  const struct {
    std::string dir;
  } cases[] = {{"C:\\Apps\\Harrowmere\\4.1.0"}, {"D:\\Program Files (x86)\\Harrowmere\\4.1.0-rc 1"}};
  for (const auto& c : cases) {
    const std::string script = updater::starterScript(c.dir);
    EXPECT_EQ(script, "dim path\n\rpath = \"" + c.dir +
                          "\\updater.exe\"\n\rCreateObject(\"Wscript.Shell\").Run \"\"\"\" & path & \"\"\"\" , 0, False");
    EXPECT_EQ(script.size(), 96 + c.dir.size());
  }
}

TEST(StarterScript, NonAsciiPathIsWrittenAsUtf16WithByteOrderMark) {
  const std::string dir = "C:\\Users\\J\xC3\xB6rg\\Harrowmere\\4.1.0";  // "Jörg"
  const std::string script = updater::starterScript(dir);
  std::u16string text;
  for (std::size_t i = 2; i + 1 < script.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<unsigned char>(script[i]) | static_cast<unsigned char>(script[i + 1]) << 8);
  }
  EXPECT_EQ(script.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(script.size() % 2, 0u);
  EXPECT_EQ(platform::unicode::Utf16ToUtf8(text),
            "dim path\n\rpath = \"" + dir +
                "\\updater.exe\"\n\rCreateObject(\"Wscript.Shell\").Run \"\"\"\" & path & \"\"\"\" , 0, False");
}

TEST(StarterScript, ItsProgramIsReadBackOnlyFromAScriptAsWritten) {
  const std::string ascii = "D:\\Program Files (x86)\\Harrowmere\\4.1.0";
  const std::string other = "C:\\Users\\J\xC3\xB6rg\\Harrowmere\\4.1.0";  // "Jörg"
  const std::string script = updater::starterScript(ascii);
  const std::string wide = updater::starterScript(other);
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  auto utf16 = [](const std::string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : platform::unicode::Utf8ToUtf16(text)) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
  };
  const std::string utf8_text = replaced(script, ascii, other);  // as the ASCII form, with the other folder
  const struct {
    std::string bytes;
    std::optional<std::string> program;
  } cases[] = {
      {script, ascii + "\\updater.exe"},
      {wide, other + "\\updater.exe"},
      {updater::starterScript("C:\\a"), std::string("C:\\a\\updater.exe")},
      {"", std::nullopt},
      {script.substr(0, script.size() - 1), std::nullopt},
      {script + "\r\n", std::nullopt},
      {replaced(replaced(script, "\n\r", "\r\n"), "\n\r", "\r\n"), std::nullopt},
      {replaced(script, "path = ", "path  = "), std::nullopt},
      {replaced(script, "\\updater.exe", "\\other.exe"), std::nullopt},
      {replaced(script, "0, False", "1, False"), std::nullopt},
      {utf8_text, std::nullopt},                             // a non-ASCII folder in UTF-8
      {utf16(updater::starterScript(ascii)), std::nullopt},  // an ASCII folder in UTF-16
      {wide.substr(0, wide.size() - 1), std::nullopt},
      {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::starterScriptProgram(c.bytes), c.program) << c.bytes;
  }
}

TEST(LinkUpdaterLauncher, WritesTheScriptAndItsCopyOverEarlierOnes) {
  const AppFolder f = MakeAppFolder("script");
  WriteFile(f.version + "\\update.vbs", std::string(500, 'p'));  // came with the package
  WriteFile(f.app + "\\update.vbs", std::string(500, 'o'));      // the previous version's
  EXPECT_EQ(FailureOf([&] { updater::linkUpdaterLauncher(f.version); }), "");
  const std::string script = ReadFile(f.version + "\\update.vbs");
  EXPECT_EQ(script, updater::starterScript(f.version));
  EXPECT_EQ(ReadFile(f.app + "\\update.vbs"), script);
}

TEST(LinkUpdaterLauncher, FailedCopyIntoTheApplicationFolderIsIgnored) {
  const AppFolder f = MakeAppFolder("copy fails");
  test_support::MakeFolders(f.app + "\\update.vbs");  // a folder where the copy should go
  EXPECT_EQ(FailureOf([&] { updater::linkUpdaterLauncher(f.version); }), "");
  EXPECT_EQ(ReadFile(f.version + "\\update.vbs"), updater::starterScript(f.version));
}

TEST(LinkUpdaterLauncher, MissingVersionFolderFails) {
  const AppFolder f = MakeAppFolder("no folder");
  EXPECT_NE(FailureOf([&] { updater::linkUpdaterLauncher(f.version + "\\missing"); }), "");
}

// Waits for a file to appear (ten minutes at most).
bool Appears(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (FileExists(path) && !ReadFile(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(LinkUpdaterLauncher, ScriptHostStartsTheNewUpdaterWithNoArgument) {
  // Wine's Script Host reads every script in the ANSI code page, byte-order
  // mark or not, so the UTF-16 form for paths outside ASCII cannot run here;
  // Windows' reads it.
  for (const std::string& version : {std::string("4.1.0 beta"), std::string("4.1.0")}) {
    const AppFolder f = MakeAppFolder("wscript " + version, version);
    test_support::CopyFileTo(BuildPath("bin\\reply_program.exe"), f.version + "\\updater.exe");
    updater::linkUpdaterLauncher(f.version);
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::string wscript = platform::unicode::Utf16ToUtf8(std::u16string(system, system + n)) + "\\wscript.exe";
    // Started with null streams: wine's own helper processes that the Script
    // Host wakes may keep inherited streams open long after it has ended.
    auto [host, error] = platform::process::Start(wscript, {f.app + "\\update.vbs"});
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(host.Wait().first, 0u) << version;
    ASSERT_TRUE(Appears(f.version + "\\updater.exe.args")) << version;
    const std::string record = ReadFile(f.version + "\\updater.exe.args");
    EXPECT_EQ(record.substr(0, 4), "cwd=") << version << ": " << record;  // no argument before it
  }
}

TEST(MakeLinks, ReplacesTheStartProgramThroughTheParentStep) {
  const AppFolder f = MakeAppFolder("start program");
  WriteFile(f.app + "\\harrowmere.exe", "previous start program");
  WriteFile(f.app + "\\harrowmere.exe.new", std::string(100000, 'x'));  // left by an interrupted pass
  SetFileAttributesW(Wide(f.app + "\\harrowmere.exe.new").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(f.version + "\\launcher.exe", "new launcher");
  EXPECT_EQ(FailureOf([&] { updater::makeLinks(f.version); }), "");
  EXPECT_EQ(ReadFile(f.app + "\\harrowmere.exe"), "new launcher");
  EXPECT_FALSE(FileExists(f.app + "\\harrowmere.exe.new"));
}

TEST(MakeLinks, CopyFailingAfterItsDestinationIsMadeLeavesThePreviousStartProgram) {
  // A launcher whose reading fails once the copy's destination has been
  // created: copied straight over the start program, this would leave it
  // empty. (Wine does not enforce byte-range locks on reads, so a locked range
  // cannot stand in for a failing disk here.) A folder opens for reading but
  // yields no bytes.
  const AppFolder f = MakeAppFolder("copy fails");
  WriteFile(f.app + "\\harrowmere.exe", "previous start program");
  test_support::MakeFolders(f.version + "\\launcher.exe");
  const std::string failure = FailureOf([&] { updater::makeLinks(f.version); });
  EXPECT_NE(failure, "");
  EXPECT_EQ(ReadFile(f.app + "\\harrowmere.exe"), "previous start program");
  EXPECT_FALSE(FileExists(f.app + "\\harrowmere.exe.new"));
}

TEST(MakeLinks, MoveOverAStartProgramInUseFailsAndLeavesIt) {
  // The start program runs: held open without delete sharing, it cannot be
  // replaced.
  const AppFolder f = MakeAppFolder("start program in use");
  WriteFile(f.app + "\\harrowmere.exe", "previous start program");
  WriteFile(f.version + "\\launcher.exe", "new launcher");
  std::string failure;
  {
    const HANDLE running = CreateFileW(Wide(f.app + "\\harrowmere.exe").c_str(),
                                       GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    failure = FailureOf([&] { updater::makeLinks(f.version); });
    CloseHandle(running);
  }
  EXPECT_NE(failure.find("harrowmere.exe"), std::string::npos) << failure;
  EXPECT_EQ(ReadFile(f.app + "\\harrowmere.exe"), "previous start program");
  EXPECT_FALSE(FileExists(f.app + "\\harrowmere.exe.new"));
}

TEST(MakeLinks, MissingLauncherFailsWithTheCopyError) {
  const AppFolder f = MakeAppFolder("no launcher");
  WriteFile(f.app + "\\harrowmere.exe", "previous start program");
  const std::string failure = FailureOf([&] { updater::makeLinks(f.version); });
  EXPECT_NE(failure.find(f.version + "\\launcher.exe"), std::string::npos) << failure;
  EXPECT_EQ(ReadFile(f.app + "\\harrowmere.exe"), "previous start program");
}

}  // namespace
