// Package verification: unpacking into the scratch folder, code signatures
// and test runs. This test program is itself signed by the test signer "a",
// standing for the running updater.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/error.h"
#include "test_config.h"
#include "updater/updater/verify.h"
#include "windows_test_support.h"
#include "zip_writer.h"

namespace {

using test_support::BuildPath;
using test_support::FailureOf;
using test_support::FileExists;
using test_support::ReadFile;
using test_support::WriteFile;

// Each program's bytes are read once and kept for the whole test program; reply-a carries the same
// signer as this test program, so it passes as a package program.
const std::string& SignedA() {
  static const std::string bytes = ReadFile(BuildPath("signed\\reply-a.exe"));
  return bytes;
}
const std::string& SignedB() {
  static const std::string bytes = ReadFile(BuildPath("signed\\reply-b.exe"));
  return bytes;
}
const std::string& SignedC() {  // by a signer whose name holds a line end
  static const std::string bytes = ReadFile(BuildPath("signed\\reply-c.exe"));
  return bytes;
}
// Built without any signature.
const std::string& Unsigned() {
  static const std::string bytes = ReadFile(BuildPath("bin\\reply_program.exe"));
  return bytes;
}
// Flips bits in the byte a third of the way into a signed copy, so the signature no longer
// verifies while the size stays the same.
std::string Tampered() {
  std::string bytes = SignedA();
  bytes[bytes.size() / 3] ^= 0x55;
  return bytes;
}

// Paths of one test's package: the archive and the scratch folder it is unpacked into, both inside
// the download folder.
struct Package {
  std::string download;  // the download folder
  std::string archive;
  std::string scratch;
};

// Writes the archive "version4.1.0.zip" into a fresh download folder.
Package WritePackage(const std::string& test, const test_support::ZipWriter& zip) {
  Package p;
  p.download = test_support::FreshFolder("verify " + test);
  p.archive = p.download + "\\version4.1.0.zip";
  p.scratch = p.download + "\\version_4.1.0_files";
  WriteFile(p.archive, zip.Bytes());
  return p;
}

// Version 4.1.0 is the one the archive and scratch folder names carry.
void Verify(const Package& p) { updater::verifyUpdate(p.archive, updater::VersionInfo{"http://x/p.zip", "4.1.0"}); }

// Only top-level .exe files must be signed: the DLL and the program inside tools pass unsigned,
// and the unpacked tree keeps the subfolder.
TEST(VerifyUpdate, ProperPackagePassesAndRunsBothProgramsHeldAgainstChange) {
  test_support::ZipWriter zip;
  zip.Add("updater.exe", SignedA());
  zip.Add("launcher.exe", SignedA());
  zip.Add("harrowmere.exe", SignedA());
  zip.Add("helper.dll", Unsigned());  // only ".exe" files need signatures
  zip.Add("tools/");
  zip.Add("tools/unpack.exe", Unsigned());  // and only at the top level
  const Package p = WritePackage("proper", zip);
  EXPECT_EQ(FailureOf([&] { Verify(p); }), "");
  // Each ran once with the single argument "test"; neither could have been
  // changed while they ran.
  for (const char* program : {"updater.exe", "launcher.exe"}) {
    // Each reply program leaves a .args record beside itself; its first line is the argument, and
    // the checked lines hold the stdin and launcher.exe writable readings it took, both 0.
    const std::string record = ReadFile(p.scratch + "\\" + program + ".args");
    EXPECT_EQ(record.substr(0, 5), "test\n") << program;
    EXPECT_NE(record.find("stdin=0\nlauncher.exe writable=0\n"), std::string::npos) << record;
  }
  EXPECT_TRUE(FileExists(p.scratch + "\\tools\\unpack.exe"));
}

// Each refusal must come before either test run, so no .args record may exist afterwards; expected
// texts are prefixes because the signature detail after them is not fixed here.
TEST(VerifyUpdate, RefusesAPackageBeforeAnythingOfItRuns) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string failure;  // the start of the expected message
  } cases[] = {
      {"unsigned updater", {{"updater.exe", Unsigned()}, {"launcher.exe", SignedA()}},
       "package program without a valid signature: signature "},
      {"tampered launcher", {{"updater.exe", SignedA()}, {"launcher.exe", Tampered()}},
       "package program without a valid signature: signature "},
      {"other signer", {{"updater.exe", SignedB()}, {"launcher.exe", SignedA()}}, "package program "},
      {"unsigned upper-case program",
       {{"updater.exe", SignedA()}, {"launcher.exe", SignedA()}, {"SETUP.EXE", Unsigned()}},
       "package program without a valid signature: signature "},
      {"no launcher", {{"updater.exe", SignedA()}}, "no updater.exe or launcher.exe found it archive"},
      {"updater below the top",
       {{"bin/", ""}, {"bin/updater.exe", SignedA()}, {"launcher.exe", SignedA()}},
       "no updater.exe or launcher.exe found it archive"},
  };
  for (const auto& c : cases) {
    test_support::ZipWriter zip;
    for (const auto& [name, data] : c.entries) zip.Add(name, data);
    const Package p = WritePackage(c.name, zip);
    const std::string failure = FailureOf([&] { Verify(p); });
    // Compares only the start of the failure, as long as the expected prefix.
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
    EXPECT_FALSE(FileExists(p.scratch + "\\updater.exe.args")) << c.name;
    EXPECT_FALSE(FileExists(p.scratch + "\\launcher.exe.args")) << c.name;
  }
}

// The foreign signer's name appears quoted after the unpacked launcher's full path.
TEST(VerifyUpdate, OtherSignerIsNamedInTheFailure) {
  const std::pair<std::string, const char*> signers[] = {
      {SignedB(), "Other Test Signer"},
      {SignedC(), "Third\\r\\nSigner"},  // its line end escaped: the message stays one log line
  };
  for (const auto& [program, shown] : signers) {
    test_support::ZipWriter zip;
    zip.Add("updater.exe", SignedA());
    zip.Add("launcher.exe", program);
    // shown[0], the first letter of the shown name, keeps the two cases' folders apart.
    const Package p = WritePackage(std::string("other signer named ") + shown[0], zip);
    EXPECT_EQ(FailureOf([&] { Verify(p); }), "package program " + p.scratch + "\\launcher.exe is signed by \"" +
                                                 shown + "\", not by \"Harrowmere Test Signer\" as the running updater");
  }
}

// The archive is overwritten with plain text, so unpacking fails and no program may run.
TEST(VerifyUpdate, UnpackingFailureIsRaisedAndNothingRuns) {
  const Package p = WritePackage("no zip", test_support::ZipWriter());
  WriteFile(p.archive, "this is no archive");
  EXPECT_NE(FailureOf([&] { Verify(p); }), "");
  EXPECT_FALSE(FileExists(p.scratch + "\\updater.exe.args"));
}

// The package holds only updater.exe, so the missing-launcher failure and the deleted file show
// that the scratch folder is emptied rather than its stale launcher counted.
TEST(VerifyUpdate, EarlierScratchFilesAreGoneBeforeUnpacking) {
  test_support::ZipWriter zip;
  zip.Add("updater.exe", SignedA());
  const Package p = WritePackage("stale", zip);
  test_support::MakeFolders(p.scratch);
  WriteFile(p.scratch + "\\launcher.exe", SignedA());  // left by an earlier pass
  EXPECT_EQ(FailureOf([&] { Verify(p); }), "no updater.exe or launcher.exe found it archive");
  EXPECT_FALSE(FileExists(p.scratch + "\\launcher.exe"));
}

TEST(VerifyUpdate, FailedUpdaterRunStopsBeforeTheLauncherRuns) {
  test_support::ZipWriter zip;
  zip.Add("updater.exe", SignedA());
  // The reply's first number is the exit status and the text after the line end the output; the
  // message gives that output as byte values, 111 and 107 for "ok".
  zip.Add("updater.exe.reply", "1 0 0 1\nok");
  zip.Add("launcher.exe", SignedA());
  const Package p = WritePackage("updater fails", zip);
  EXPECT_EQ(FailureOf([&] { Verify(p); }),
            "Error running " + p.scratch + "\\updater.exetest exit status 1, out - [111 107]");
  EXPECT_FALSE(FileExists(p.scratch + "\\launcher.exe.args"));
}

TEST(VerifyUpdate, AFolderInAProgramsPlaceFailsAtItsTestRun) {
  // Such a folder passes the test for the two programs; nothing holds it,
  // and running it fails.
  for (const std::string folder : {"updater.exe", "launcher.exe"}) {
    test_support::ZipWriter zip;
    zip.Add(folder + "/");
    zip.Add(folder + "/readme.txt", "a folder");
    for (const char* program : {"updater.exe", "launcher.exe"}) {
      if (program != folder) zip.Add(program, SignedA());
    }
    const Package p = WritePackage("folder " + folder, zip);
    const std::string failure = FailureOf([&] { Verify(p); });
    const std::string start = "Error running " + p.scratch + "\\" + folder + "test ";
    EXPECT_EQ(failure.substr(0, start.size()), start) << failure;
    // The last 10 characters are ", out - []", an empty output.
    EXPECT_EQ(failure.substr(failure.size() - 10), ", out - []") << failure;
    // The updater's test run came first.
    EXPECT_EQ(FileExists(p.scratch + "\\updater.exe.args"), folder == "launcher.exe") << folder;
  }
}

// checkProgramSignatures takes the unpacked folder and the running updater's path; an unsigned
// running updater fails it even when both package programs are signed.
TEST(CheckSignatures, UnsignedRunningUpdaterFailsWhateverThePackageHolds) {
  const std::string dir = test_support::FreshFolder("verify unsigned running updater");
  WriteFile(dir + "\\updater.exe", SignedA());
  WriteFile(dir + "\\launcher.exe", SignedA());
  const std::string failure =
      FailureOf([&] { updater::checkProgramSignatures(dir, BuildPath("bin\\reply_program.exe")); });
  // 52 is the length of the expected text, which ends partway into the detail that follows.
  EXPECT_EQ(failure.substr(0, 52), "the running updater carries no valid signature: sign") << failure;
  // The same package passes for a signed running updater.
  EXPECT_EQ(FailureOf([&] { updater::checkProgramSignatures(dir, BuildPath("signed\\reply-a.exe")); }), "");
}

// testApp on a copy of a program placed at <folder with blanks>\updater.exe.
class TestApp : public ::testing::Test {
 protected:
  // Copies program to updater.exe under a folder whose name holds a blank, adds an optional .reply
  // file steering its run, and returns the copy's path.
  std::string Place(const std::string& test, const std::string& program, const std::string& reply) {
    const std::string dir = test_support::FreshFolder("test app " + test) + "\\version_4.1.0 beta_files";
    test_support::MakeFolders(dir);
    const std::string path = dir + "\\updater.exe";
    test_support::CopyFileTo(program, path);
    if (!reply.empty()) WriteFile(path + ".reply", reply);
    return path;
  }
};

TEST_F(TestApp, FailuresGiveTheMessagesWithStatusAndOutput) {
  const struct {
    const char* name;
    std::string program;
    const char* reply;
    std::string message;  // with P for the program's path
  } cases[] = {
      {"status 1", BuildPath("bin\\reply_program.exe"), "1 0 0 1\nok", "Error running Ptest exit status 1, out - [111 107]"},
      {"line end", BuildPath("bin\\reply_program.exe"), "0 0 0 1\nok\n", "Wrong output from P, ok\n"},
      {"nothing", BuildPath("bin\\reply_program.exe"), "0 0 5 1\n", "Wrong output from P, "},
      {"crash code", BuildPath("bin\\reply_program.exe"), "3221225477 0 0 1\n",
       "Error running Ptest exit status 3221225477 (0xC0000005), out - []"},
      {"placeholder build", BuildPath("variants\\updater-no-env\\updater.exe"), "",
       "Error running Ptest exit status 2, out - []"},
  };
  for (const auto& c : cases) {
    const std::string path = Place(c.name, c.program, c.reply);
    std::string expected = c.message;
    // Replaces the first P, the placeholder, with the path; no capital P comes before it in any
    // message.
    expected.replace(expected.find('P'), 1, path);
    EXPECT_EQ(FailureOf([&] { updater::testApp(path, "test", "ok"); }), expected) << c.name;
  }
}

// The record up to "cwd=" must be just "test" and a line end, so the blank in the path did not
// split the command into more arguments.
TEST_F(TestApp, PathWithBlanksHandsOverTheSingleArgument) {
  const std::string path = Place("blanks", BuildPath("bin\\reply_program.exe"), "");
  EXPECT_EQ(FailureOf([&] { updater::testApp(path, "test", "ok"); }), "");
  const std::string record = ReadFile(path + ".args");
  EXPECT_EQ(record.substr(0, record.find("cwd=")), "test\n");
}

// The reply's second number is a delay in milliseconds, here ten times the limit, so testApp must
// end the program and report the time limit.
TEST_F(TestApp, RunBeyondTheLimitIsEndedAndFails) {
  // The program would run ten times as long as the limit.
  const long limit = test_config::kTimeLimitMs;
  const std::string path =
      Place("limit", BuildPath("bin\\reply_program.exe"), "0 " + std::to_string(10 * limit) + " 0 1\n");
  EXPECT_EQ(FailureOf([&] { updater::testApp(path, "test", "ok", std::chrono::milliseconds(limit)); }),
            "Error running " + path + "test run " + path + ": it did not end within " +
                test_support::LimitText(limit) + " and was ended, out - []");
}

TEST_F(TestApp, MissingProgramFailsWithTheStartError) {
  const std::string path = test_support::FreshFolder("test app missing") + "\\updater.exe";
  const std::string failure = FailureOf([&] { updater::testApp(path, "test", "ok"); });
  // 14 is the length of "Error running " and 5 that of "test ", so this compares the start through
  // the argument.
  EXPECT_EQ(failure.substr(0, 14 + path.size() + 5), "Error running " + path + "test ") << failure;
  EXPECT_EQ(failure.substr(failure.size() - 10), ", out - []") << failure;
}

}  // namespace
