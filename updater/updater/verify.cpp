/*
 * Proves a package before install: checkProgramSignatures requires every top-level .exe in a
 * folder to carry a valid signature by the running updater's own signer and returns them held
 * open; verifyUpdate unpacks into the scratch folder, takes that hold, then test-runs both
 * programs while it lasts, and testApp raises on any status but 0 or any output but the expected
 * text.
 */
#include "updater/updater/verify.h"

#include <cstdio>

#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "updater/archive/archive.h"
#include "updater/directory/directory.h"
#include "updater/file/file.h"

namespace updater {

namespace {

using platform::Error;
using platform::Failure;

bool IsProgramName(std::string_view name) {
  // Only the last four characters count, in any ASCII case: "a.EXE" passes, and so does ".exe"
  // alone.
  return name.size() >= 4 && platform::path::EqualAsciiNoCase(name.substr(name.size() - 4), ".exe");
}

// The bytes as "[111 107]".
std::string ByteList(const std::string& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return text + "]";
}

Error ExitStatusError(std::uint32_t status) {
  std::string text = "exit status " + std::to_string(status);
  // E.g. status 3221225472 reads "exit status 3221225472 (0xC0000000)"; lower statuses stay
  // decimal only.
  if (status >= 0xC0000000u) {  // an exception code of the system
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(status));
    text += hex;
  }
  return Error::Failed(text);
}

}  // namespace

SignedPrograms checkProgramSignatures(const std::string& folder, const std::string& ownFile) {
  // The running updater's own signer is the reference, so it must be valid before any package
  // program is judged.
  auto [own, own_error] = platform::signature::Check(ownFile);
  if (own_error) throw Failure("the running updater carries no valid signature: " + own_error.text());
  const std::string& signer = own.signer();

  auto [listing, open_error] = platform::fs::Open(folder, platform::fs::kReadOnly, 0);
  platform::RaiseIf(open_error);
  // The listing is closed whether reading succeeds or raises; a failure to close is raised too.
  const std::vector<platform::fs::Entry> entries = platform::WithCleanup(
      [&] {
        auto [read, error] = listing.ReadEntries();
        platform::RaiseIf(error);
        return read;
      },
      [&] { platform::RaiseIf(listing.Close()); });

  SignedPrograms held;
  for (const platform::fs::Entry& entry : entries) {
    if (entry.kind == platform::fs::Kind::kDirectory || !IsProgramName(entry.name)) continue;
    auto [program, error] = platform::signature::Check(folder + "\\" + entry.name);
    // The first bad program raises, dropping the hold on those already checked.
    if (error) throw Failure("package program without a valid signature: " + error.text());
    if (program.signer() != signer) {
      throw Failure("package program " + platform::EscapeControls(program.path()) + " is signed by \"" +
                    platform::EscapeControls(program.signer()) + "\", not by \"" + platform::EscapeControls(signer) +
                    "\" as the running updater");
    }
    held.push_back(std::move(program));
  }
  return held;
}

SignedPrograms checkProgramSignatures(const std::string& folder) {
  auto [own_file, error] = platform::process::ModuleFileName();
  if (error) throw Failure("the running updater's file: " + error.text());
  return checkProgramSignatures(folder, own_file);
}

SignedPrograms checkInstalledPrograms(const std::string& folder) {
  SignedPrograms held = checkProgramSignatures(folder);
  // Matches the checked path's text against folder\name, ignoring ASCII case only.
  auto among = [&](const char* name) {
    for (const platform::signature::Signed& program : held) {
      if (platform::path::EqualAsciiNoCase(program.path(), folder + "\\" + name)) return true;
    }
    return false;
  };
  if (!among("updater.exe") || !among("launcher.exe")) {
    throw Failure("package's updater.exe or launcher.exe is no signed program file in " + folder);
  }
  return held;
}

// Depends only on the archive's folder and the version, so every pass for one version uses the
// same folder.
std::string scratchFolder(const std::string& archivePath, const VersionInfo& versionInfo) {
  return platform::path::Parent(archivePath) + "\\" + "version_" + versionInfo.Version + "_files";
}

void verifyUpdate(const std::string& archivePath, const VersionInfo& versionInfo) {
  const std::string tempDir = scratchFolder(archivePath, versionInfo);
  // Removal then creation leaves an empty scratch folder; both results are ignored, and only a
  // failed extraction raises.
  RemoveDirectory(tempDir).Ignore();  // a scratch folder that is not there yet
  platform::fs::Mkdir(tempDir, 0777).Ignore();  // usually there already
  platform::RaiseIf(ExtractManager{}.ExtractArchive(archivePath, tempDir));

  const std::string updater_path = tempDir + "\\" + "updater.exe";
  const std::string launcher_path = tempDir + "\\" + "launcher.exe";
  if (!Exists(updater_path) || !Exists(launcher_path)) {
    throw Failure(Error::Failed("no updater.exe or launcher.exe found it archive"));
  }
  // Held until both test runs have ended. A folder of either name is held
  // by nothing and fails its test run.
  const SignedPrograms held = checkProgramSignatures(tempDir);
  // The updater runs first; a failure there raises before the launcher is run.
  testApp(updater_path, "test", "ok");
  testApp(launcher_path, "test", "ok");
}

void testApp(const std::string& appPath, const std::string& appFlag, const std::string& expectedOutput,
             std::chrono::milliseconds limit) {
  auto [result, error] = platform::process::Run(appPath, {appFlag}, limit);
  // A run that succeeded but ended non-zero becomes an error; a failed run keeps its own error.
  if (!error && result.status != 0) error = ExitStatusError(result.status);
  if (error) {
    // The output is listed as byte values so that unprintable bytes show.
    throw Failure(Error::Failed("Error running " + appPath + appFlag + " " + error.text() + ", out - " +
                                ByteList(result.out)));
  }
  // Compared exactly: "ok\n" or "OK" fails.
  if (result.out != expectedOutput) {
    throw Failure(Error::Failed("Wrong output from " + appPath + ", " + result.out));
  }
}

}  // namespace updater
