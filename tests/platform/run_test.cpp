// Running a program to its end with its standard output captured.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "test_config.h"
#include "windows_test_support.h"

namespace {

using test_support::BuildPath;
using test_support::ReadFile;
using test_support::WriteFile;

// A copy of the reply program in a fresh folder, answering as `reply` says.
std::string ReplyProgram(const std::string& test, const std::string& reply) {
  const std::string dir = test_support::FreshFolder("run " + test);
  const std::string program = dir + "\\reply.exe";
  test_support::CopyFileTo(BuildPath("bin\\reply_program.exe"), program);
  if (!reply.empty()) WriteFile(program + ".reply", reply);
  return program;
}

TEST(ProcessRun, CapturesStandardOutputWholeAndDrainsStandardError) {
  // Both streams far beyond what a pipe holds, so a run that did not drain
  // them while the child runs would never end.
  const std::string chunk(64, 'c');
  const std::string program = ReplyProgram("large", "3 0 400000 4000\n" + chunk);
  auto [result, error] = platform::process::Run(program, {"test"});
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(result.status, 3u);
  ASSERT_EQ(result.out.size(), chunk.size() * 4000);  // and none of the standard error's
  EXPECT_EQ(result.out.substr(0, chunk.size()), chunk);
}

TEST(ProcessRun, HandsOverEachArgumentAsOneWordWithEmptyInputAndOurFolder) {
  const std::string program = ReplyProgram("args", "");
  const std::vector<std::string> args = {"test", "two words", "", "quote\"inside", "tail\\"};
  auto [result, error] = platform::process::Run(program, args);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, "ok");
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string own_cwd;
  for (DWORD i = 0; i < n; ++i) own_cwd += static_cast<char>(cwd[i]);  // an ASCII build path
  EXPECT_EQ(ReadFile(program + ".args"),
            "test\ntwo words\n\nquote\"inside\ntail\\\ncwd=" + own_cwd + "\nstdin=0\nlauncher.exe writable=absent\n");
}

TEST(ProcessRun, MissingProgramIsAnErrorNamingIt) {
  const std::string program = test_support::FreshFolder("run missing") + "\\none.exe";
  auto [result, error] = platform::process::Run(program, {"test"});
  ASSERT_TRUE(error);
  EXPECT_NE(error.text().find(program), std::string::npos) << error.text();
  EXPECT_EQ(result.out, "");
}

// When wine itself dies of a Unix signal while it runs a child (as its 32-bit
// loader now and then does), the parent sees the status of a normal end; one
// that dies while wine starts the child fails the start with "Internal
// error.". Neither can be told from a fault of the child's, so the tests see
// such deaths as Unix signals themselves: wine's double fork leaves the
// child's wine process to the test runner, which adopts it.
TEST(ProcessRun, AChildWhoseWineProcessDiesOfASignalEndsWithStatusZero) {
  const std::string dir = test_support::FreshFolder("run wine death");
  const std::string program = dir + "\\updater.exe";
  test_support::CopyFileTo(BuildPath("bin\\wine_death.exe"), program);
  auto [result, error] = platform::process::Run(program, {dir + "\\count.txt", "die"});
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile(dir + "\\count.txt"), "run\n");  // it did run, once
}

// The limit these tests give; their programs would run ten times as long.
constexpr std::chrono::milliseconds kLimit{test_config::kTimeLimitMs};
const std::string kLimitText = test_support::LimitText(test_config::kTimeLimitMs);
const std::string kTenLimits = std::to_string(10 * test_config::kTimeLimitMs);

TEST(ProcessRun, EndsAChildThatOutlastsTheLimit) {
  const std::string program = ReplyProgram("limit", "0 " + kTenLimits + " 0 1\nearly");
  const auto started = std::chrono::steady_clock::now();
  auto [result, error] = platform::process::Run(program, {"test"}, kLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "run " + program + ": it did not end within " + kLimitText + " and was ended");
  EXPECT_EQ(result.out, "early");  // what it wrote before
  EXPECT_LT(took, 10 * kLimit);   // ended long before it would have ended by itself
  // Ended: its file can be replaced at once.
  EXPECT_TRUE(DeleteFileW(std::wstring(program.begin(), program.end()).c_str()));
}

TEST(ProcessRun, StreamsHeldOpenByWhatTheChildStartedCountTowardsTheLimit) {
  // The child ends at once; a program it started keeps its streams ten
  // times the limit, and names itself in "<program>.holder".
  const std::string program = ReplyProgram("held streams", "0 0 0 1 " + kTenLimits + "\nok");
  const auto started = std::chrono::steady_clock::now();
  auto [result, error] = platform::process::Run(program, {"test"}, kLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string holder = ReadFile(program + ".holder");
  ASSERT_NE(holder, "");
  test_support::EndProcess(std::stoul(holder));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "run " + program + ": its output streams stayed open for more than " + kLimitText);
  EXPECT_EQ(result.out, "ok");
  EXPECT_LT(took, 10 * kLimit);
}

}  // namespace
