// Proving a downloaded package before it is installed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/signature.h"
#include "updater/updater/settings.h"
#include "updater/updater/records.h"

namespace updater {

// Unpacks the archive into the scratch folder beside it, requires
// "updater.exe" and "launcher.exe" at its top level, checks the code
// signatures (checkProgramSignatures) and test-runs the new updater and then the
// new launcher, each with "test", expecting "ok". Raises when the package
// fails any of this.
void verifyUpdate(const std::string& archivePath, const VersionInfo& versionInfo);

// The scratch folder of a version: "version_" + Version + "_files" in the
// archive's folder (the archive path's parent, made plain).
std::string scratchFolder(const std::string& archivePath, const VersionInfo& versionInfo);

// Runs appPath with the single argument appFlag; raises unless it ends with
// status 0 having written exactly expectedOutput to its standard output.
void testApp(const std::string& appPath, const std::string& appFlag, const std::string& expectedOutput,
             std::chrono::milliseconds limit = settings::TestRunLimit);

// Program files whose signatures were checked, held open while this lives.
using SignedPrograms = std::vector<platform::signature::Signed>;

// Checks that the running updater's own file (ownFile) carries a valid
// signature and that every file whose name ends in ".exe" (any letter case)
// at the top level of `folder` carries a valid signature of the same signer.
// Raises otherwise. The checked files of `folder` are returned held open, so
// that none of them can be changed, replaced or removed while the result
// lives; folders are neither checked nor held.
SignedPrograms checkProgramSignatures(const std::string& folder, const std::string& ownFile);
// The same with the running program's own file.
SignedPrograms checkProgramSignatures(const std::string& folder);

// checkProgramSignatures for an installed version folder, whose
// "updater.exe" and "launcher.exe" must moreover be among the checked files:
// they become the start program and what the starter script starts.
SignedPrograms checkInstalledPrograms(const std::string& folder);

}  // namespace updater
