// Clean-up after an installation: the download's leftovers and the version
// folders that earlier passes installed.
#pragma once

#include <string>

#include "updater/updater/records.h"

namespace updater {

// Creates the marker file "qz_versioninfo.txt" in a version folder, empty
// (a present one is emptied), and closes it at once. Raises on failure.
void createMarker(const std::string& versionDir);

// Empties the scratch folder ("version_" + Version + "_files" beside the
// archive) and deletes the archive, or, when the package came with a chunk
// index (and its SHA-256), keeps it as the seed "seed_" + Version + ".zip"
// beside it; every other seed there is deleted. Failures are ignored and
// not logged; only a failure to close the scratch folder's listing is raised.
void cleanTemporaryFiles(const std::string& archivePath, const VersionInfo& versionInfo);

// Removes every folder beside curVersionDir that holds the marker file
// "qz_versioninfo.txt", except the running and the new version folders;
// links and junctions are neither followed nor removed, nor is a folder
// whose identity cannot be compared with theirs. At the first folder
// that cannot be removed, its marker file is put back when it is gone and
// the removal failure is raised.
void removeOldVersions(const std::string& curVersionDir, const std::string& NextVersionDir);

}  // namespace updater
