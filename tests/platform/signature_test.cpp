// Code-signature checks, and the hold on a checked file.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/signature.h"
#include "windows_test_support.h"

namespace {

using platform::signature::Check;
using test_support::BuildPath;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(Signature, GivesTheSignersName) {
  const struct {
    const char* file;
    const char* signer;
  } cases[] = {
      {"signed\\reply-a.exe", "Harrowmere Test Signer"},
      {"signed\\reply-b.exe", "Other Test Signer"},
      {"signed\\reply-c.exe", "Third\r\nSigner"},  // as the certificate has it
  };
  for (const auto& c : cases) {
    auto [checked, error] = Check(BuildPath(c.file));
    ASSERT_FALSE(error) << c.file << ": " << error.text();
    EXPECT_EQ(checked.signer(), c.signer) << c.file;
    EXPECT_EQ(checked.path(), BuildPath(c.file));
  }
}

TEST(Signature, RefusesUnsignedTamperedAndMissingFiles) {
  const std::string dir = test_support::FreshFolder("signature refuses");
  const std::string tampered = dir + "\\tampered.exe";
  std::string bytes = test_support::ReadFile(BuildPath("signed\\reply-a.exe"));
  bytes[bytes.size() / 3] ^= 0x55;  // inside the signed image
  test_support::WriteFile(tampered, bytes);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {BuildPath("bin\\reply_program.exe"), "no signature"},
      {tampered, "do not match its signature"},
      {dir + "\\missing.exe", "open"},
  };
  for (const auto& c : cases) {
    auto [checked, error] = Check(c.path);
    ASSERT_TRUE(error) << c.path;
    EXPECT_NE(error.text().find(c.path), std::string::npos) << error.text();
    EXPECT_NE(error.text().find(c.reason), std::string::npos) << error.text();
  }
}

TEST(Signature, HoldsTheCheckedFileAgainstChangeButNotAgainstReadingOrRunning) {
  const std::string dir = test_support::FreshFolder("signature holds");
  const std::string program = dir + "\\program.exe";
  test_support::CopyFileTo(BuildPath("signed\\reply-a.exe"), program);
  {
    auto [checked, error] = Check(program);
    ASSERT_FALSE(error) << error.text();
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE writer = CreateFileW(Wide(program).c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(Wide(program).c_str(), Wide(dir + "\\moved.exe").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(Wide(program).c_str()));
    HANDLE reader = CreateFileW(Wide(program).c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    auto [run, run_error] = platform::process::Run(program, {"test"});
    EXPECT_FALSE(run_error) << run_error.text();
    EXPECT_EQ(run.out, "ok");
  }
  EXPECT_TRUE(DeleteFileW(Wide(program).c_str()));  // let go
}

}  // namespace
