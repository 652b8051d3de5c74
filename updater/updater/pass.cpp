#include "updater/updater/pass.h"

#include <exception>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "platform/process.h"
#include "updater/application/application.h"
#include "updater/archive/archive.h"
#include "updater/directory/directory.h"
#include "updater/file/file.h"
#include "updater/updater/cleanup.h"
#include "updater/updater/digest_text.h"
#include "updater/updater/links.h"
#include "updater/updater/log.h"
#include "updater/updater/manifest_signature.h"
#include "updater/updater/marks.h"
#include "updater/updater/records.h"
#include "updater/updater/settings.h"
#include "updater/updater/verify.h"
#include "updater/updater/version_text.h"
#include "updater/version/version.h"

namespace updater {
namespace {

// The lock file that keeps passes over one application folder apart. It
// stays in the folder once made, and only the account that runs the pass,
// SYSTEM and Administrators may open it. Its name is none that a version
// folder can have (the version-text rule refuses '%'), nor the start
// program's or its partial copy's.
std::string PassLockPath(const std::string& programDirectory) {
  std::string name(1, '%');
  name.append(settings::AppExe).append(".lock");
  return platform::path::Join(programDirectory, name);
}

// GetTempPathW's folder less one final backslash; empty when it reports none.
std::string DownloadDirectory() {
  std::string dir = platform::fs::TempDir();
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

// The unpacking first empties its destination: refuse one that is the
// running version folder under another name (a short name, a junction).
void RefuseRunningFolder(const std::string& appDirectory, const std::string& runningDir) {
  auto [same, err] = platform::fs::SameObject(appDirectory, runningDir);
  platform::RaiseIf(err);
  if (same) {
    throw platform::Failure("install: " + appDirectory + " is the running version folder " + runningDir);
  }
}

// A refcode.dat that the running version folder has must reach the new one:
// its own folder goes two passes later.
void CarryRefcode(const std::string& appDirectory) {
  const std::string source = GetDirOfCurrentProcess() + "\\refcode.dat";
  const platform::Error err = Copy(source, appDirectory + "\\refcode.dat");
  if (err && Exists(source)) throw platform::Failure(err);
}

// The bytes of the file at `path`; none when it cannot be read whole or is
// longer than any starter script. The file is only read: its close result
// changes nothing of that, and is ignored.
std::string ReadStarterScript(const std::string& path) {
  constexpr std::size_t kLimit = 256 * 1024;
  auto [file, open_err] = platform::fs::Open(path, platform::fs::kReadOnly, 0);
  if (open_err) return {};
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    auto [got, read_err] = file.Read(buffer, sizeof buffer);
    if (read_err || bytes.size() + got > kLimit) {
      bytes.clear();
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  file.Close().Ignore();
  return bytes;
}

// Whether another pass has installed a version since this one started: the
// application folder's starter script then starts an existing updater other
// than this one (compared by file identity, so that a short name, letter case
// or a junction changes nothing). What cannot be read or examined tells
// nothing of that.
bool AnotherPassInstalled(const std::string& programDirectory) {
  const std::string script = ReadStarterScript(programDirectory + "\\update.vbs");
  const std::optional<std::string> started = starterScriptProgram(script);
  if (!started) return false;
  // A missing file, or one that cannot be examined, gives no identity.
  const std::optional<platform::fs::Identity> started_id = platform::fs::IdentityOf(*started).first;
  if (!started_id) return false;
  const auto [own, own_err] = platform::process::ModuleFileName();
  if (own_err) return false;
  const std::optional<platform::fs::Identity> own_id = platform::fs::IdentityOf(own).first;
  return own_id && *own_id != *started_id;
}

// Raises the error with `answered` (AnsweredNote() of the response whose body
// it judged) at its end.
void RaiseAnswered(const platform::Error& error, const std::string& answered) {
  if (error) throw platform::Failure(answered.empty() ? error : platform::Error::Failed(error.text() + answered));
}

// Runs a step that judges a body, ending the text of its failure with
// `answered`.
template <class Step>
void JudgingBody(const std::string& answered, Step&& step) {
  if (answered.empty()) return step();
  try {
    step();
  } catch (const std::exception& failure) {
    throw platform::Failure(std::string(failure.what()) + answered);
  }
}

void runPass() {
  const std::string currentVersion = VersionManager{}.GetCurrentVersion();
  const UpdateManager updateManager{currentVersion, DownloadDirectory()};
  std::string manifest;
  const VersionInfo nextVersionInfo = updateManager.GetUpdate(manifest);
  const bool installs = nextVersionInfo.Version != currentVersion;
  // The publisher's signature vouches for the manifest before anything it
  // says is acted on.
  if (manifestSignatureChecked(nextVersionInfo, currentVersion)) {
    checkManifestSignature(manifest, nextVersionInfo, installs);
  }
  if (!installs) return;
  RaiseAnswered(CheckVersionText(nextVersionInfo.Version, currentVersion), nextVersionInfo.Answered);
  if (nextVersionInfo.Sha256) RaiseAnswered(CheckDigestText(*nextVersionInfo.Sha256), nextVersionInfo.Answered);

  // Held until the pass ends, whichever way. A pass that finds it held by
  // another ends here, without a word, and so does one that another pass
  // overtook while this one waited for the manifest.
  const std::string programDirectory = ApplicationManager{}.GetDirectory();
  auto [lock, lock_err] = platform::lock::TryTake(PassLockPath(programDirectory));
  platform::RaiseIf(lock_err);
  if (!lock.held() || AnotherPassInstalled(programDirectory)) return;

  log::Line("New version available " + nextVersionInfo.Version);
  std::string answered;
  const std::string archivePath = updateManager.DownloadUpdate(nextVersionInfo, &answered);
  JudgingBody(answered, [&] { verifyUpdate(archivePath, nextVersionInfo); });
  const std::string appDirectory = programDirectory + "\\" + nextVersionInfo.Version;

  RefuseRunningFolder(appDirectory, GetDirOfCurrentProcess());
  platform::RaiseIf(ExtractManager{}.ExtractArchive(archivePath, appDirectory));
  CarryRefcode(appDirectory);
  createMarker(appDirectory);

  // The folder's programs are about to become the start program and to be
  // marked to run as administrator: prove them again as they lie there, and
  // keep them from being changed until the pass ends.
  const SignedPrograms programs = checkInstalledPrograms(appDirectory);

  makeLinks(appDirectory);
  linkUpdaterLauncher(appDirectory);
  cleanTemporaryFiles(archivePath, nextVersionInfo);
  setRightsForVersion(appDirectory);
  removeOldVersions(programDirectory + "\\" + currentVersion, appDirectory);
}

}  // namespace

void tryUpdate() {
  try {
    runPass();
  } catch (const std::exception& failure) {
    log::Line(std::string("Panic recovered in tryUpdate : ") + failure.what());
  } catch (...) {
    log::Line("Panic recovered in tryUpdate : unknown failure");
  }
}

}  // namespace updater
