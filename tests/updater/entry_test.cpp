// The updater's start-up: settings checks, test mode, the log file and its lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/cmdline.h"
#include "platform/error.h"
#include "updater/updater/entry.h"
#include "updater/updater/log.h"
#include "windows_test_support.h"

namespace ts = test_support;

namespace {

// Uses the local date, as the updater is expected to when naming its log, so a test can predict
// which file a run wrote.
std::string TodaysLogName() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return updater::LogFileName(t.wYear, t.wMonth, t.wDay);
}

// Copies a build of the updater into a fresh folder and runs it there.
ts::RunResult RunUpdater(const std::string& variant_dir, const std::string& folder,
                         const std::vector<std::string>& args) {
  // FreshFolder gives an emptied folder under test-scratch, so the log checked afterwards can only
  // come from this run.
  const std::string dir = ts::FreshFolder(folder);
  const std::string exe = dir + "\\updater.exe";
  ts::CopyFileTo(ts::BuildPath(variant_dir + "\\updater.exe"), exe);
  // Compose puts the program path first, so `args` become the updater's own arguments after it.
  return ts::Run(exe, platform::cmdline::Compose(exe, args));
}

}  // namespace

// With "test" first, the trailing arguments change nothing: the run prints "ok", exits 0, and
// still creates today's log file without writing to it.
TEST(UpdaterEntry, TestModeAnswersOkAndLeavesAnEmptyLog) {
  const ts::RunResult r = RunUpdater("bin", "entry\\test-mode", {"test", "more", "args"});
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "");
  // The log lands beside the copied executable, not in the current folder of the test.
  const std::string log = ts::BuildPath("test-scratch\\entry\\test-mode\\" + TodaysLogName());
  ASSERT_TRUE(ts::FileExists(log));
  EXPECT_EQ(ts::ReadFile(log), "");
}

// Each case reuses the same folder, and RunUpdater empties it first, so every iteration inspects
// the log of its own run only.
TEST(UpdaterEntry, OnlyTheExactWordTestSelectsTestMode) {
  // Any other first argument runs a pass, whose failure to reach the update
  // server is its one log line.
  for (const char* first : {"TEST", "Test", "test ", ""}) {
    const ts::RunResult r = RunUpdater("variants\\updater-unreachable", "entry\\not-test", {first});
    EXPECT_EQ(r.exit_code, 0u) << '"' << first << '"';
    EXPECT_EQ(r.out, "") << '"' << first << '"';
    const std::string log = ts::ReadFile(ts::BuildPath("test-scratch\\entry\\not-test\\" + TodaysLogName()));
    // The first 20 bytes are the "YYYY/MM/DD HH:MM:SS " prefix (19 characters and a space), so the
    // message starts at byte 20 and the expected text is 31 bytes long.
    EXPECT_EQ(log.substr(20, 31), "Panic recovered in tryUpdate : ") << '"' << first << "\": " << log;
    // Exactly one LF means the failed pass logged nothing besides this line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << '"' << first << "\": " << log;
  }
}

// Each variant is a build whose settings hold placeholder values; the run stops with status 2 and
// the message on standard error.
TEST(UpdaterEntry, PlaceholderSettingsEndTheRunWithStatus2) {
  const struct {
    const char* variant;
    const char* message;
  } cases[] = {
      {"variants\\updater-no-env", "No env provided"},
      {"variants\\updater-no-app-name", "No AppName or AppExe provided"},
      {"variants\\updater-no-app-exe", "No AppName or AppExe provided"},
      {"variants\\updater-no-env-no-app-name", "No env provided"},
  };
  // The last case holds two placeholders and expects the env message, so the env is checked before
  // the app name and exe.
  for (const auto& c : cases) {
    const ts::RunResult r = RunUpdater(c.variant, "entry\\placeholder", {"test"});
    EXPECT_EQ(r.exit_code, 2u) << c.variant;
    EXPECT_EQ(r.out, "") << c.variant;
    EXPECT_EQ(r.err, c.message) << c.variant;
    const std::string log = ts::BuildPath("test-scratch\\entry\\placeholder\\" + TodaysLogName());
    // The log exists but is empty: the file is opened before the settings are checked, and the
    // refusal goes to standard error, not to the log.
    EXPECT_TRUE(ts::FileExists(log)) << c.variant;
    EXPECT_EQ(ts::ReadFile(log), "") << c.variant;
  }
}

// A folder with today's log name makes opening the log fail, which ends the run before test mode
// can answer.
TEST(UpdaterEntry, ALogFileThatCannotBeOpenedEndsTheRunWithStatus2) {
  const std::string dir = ts::FreshFolder("entry\\log-is-folder");
  ts::CopyFileTo(ts::BuildPath("bin\\updater.exe"), dir + "\\updater.exe");
  ts::MakeFolders(dir + "\\" + TodaysLogName());  // a folder where the log file should be
  const ts::RunResult r = ts::Run(dir + "\\updater.exe", platform::cmdline::Compose(dir + "\\updater.exe", {"test"}));
  EXPECT_EQ(r.exit_code, 2u);
  EXPECT_EQ(r.out, "");
  // Standard error names the file that could not be opened.
  EXPECT_NE(r.err.find(TodaysLogName()), std::string::npos) << r.err;
}

// Only the exact lower-case placeholders are refused; other letter cases, a trailing space or
// empty strings pass.
TEST(UpdaterSettings, OnlyTheExactPlaceholdersAreRefused) {
  const struct {
    // A null message means CheckSettings must return normally.
    const char *env, *name, *exe, *message;
  } cases[] = {
      {"prod", "Harrowmere", "harrowmere.exe", nullptr},
      {"", "", "", nullptr},
      {"No_Env_Provided", "NO_PROJECT_PROVIDED", "no_exe_specified ", nullptr},
      {"no_env_provided", "Harrowmere", "harrowmere.exe", "No env provided"},
      {"no_env_provided", "no_project_provided", "no_exe_specified", "No env provided"},
      {"prod", "no_project_provided", "harrowmere.exe", "No AppName or AppExe provided"},
      {"prod", "Harrowmere", "no_exe_specified", "No AppName or AppExe provided"},
  };
  for (const auto& c : cases) {
    try {
      // A refusal is raised as platform::Failure, whose what() is the message checked below.
      updater::CheckSettings(c.env, c.name, c.exe);
      EXPECT_EQ(c.message, nullptr) << c.env << "/" << c.name << "/" << c.exe;
    } catch (const platform::Failure& f) {
      // ASSERT stops this test at once if a case meant to pass was refused, rather than comparing
      // against a null message.
      ASSERT_NE(c.message, nullptr) << f.what();
      EXPECT_STREQ(f.what(), c.message);
    }
  }
}

// The address is the base, then channel and product lower-cased, each followed by "/", then
// autoupdate_package.json; the base is given with its own trailing slash, and a space in the
// product is kept as it is.
TEST(UpdaterSettings, TheManifestAddressLowerCasesChannelAndProduct) {
  EXPECT_EQ(updater::ComposePackageUrl("https://u.example/update/", "Prod", "Harrowmere"),
            "https://u.example/update/prod/harrowmere/autoupdate_package.json");
  EXPECT_EQ(updater::ComposePackageUrl("http://h/update/", "BETA", "\xC3\x84pp Name"),
            "http://h/update/beta/\xC3\xA4pp name/autoupdate_package.json");
  // The log file name is day, month and year, in that order, with day and month padded to two
  // digits.
  EXPECT_EQ(updater::LogFileName(2025, 3, 5), "log_05_03_2025.txt");
}

// Format writes the date and time prefix, a space, the message, and ends the line with one LF.
TEST(UpdaterLog, LinesHaveTheTwentyBytePrefixAndOneLineFeed) {
  EXPECT_EQ(updater::log::Format(2025, 3, 5, 14, 7, 9, "New version available 4.0.1"),
            "2025/03/05 14:07:09 New version available 4.0.1\n");
  // A message that already ends in LF gets no second one.
  EXPECT_EQ(updater::log::Format(2025, 12, 31, 0, 0, 0, "ends in LF\n"), "2025/12/31 00:00:00 ends in LF\n");
  // The year is padded to four digits, so 999 becomes 0999.
  EXPECT_EQ(updater::log::Format(999, 1, 2, 3, 4, 5, ""), "0999/01/02 03:04:05 \n");
  // The message is copied as it is: an embedded CR LF stays, and %s or %v are not treated as
  // format verbs.
  EXPECT_EQ(updater::log::Format(2025, 1, 2, 3, 4, 5, "a\r\nb %s %v"), "2025/01/02 03:04:05 a\r\nb %s %v\n");
}
