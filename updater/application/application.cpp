/*
 * Finds the application folder as the parent of the running program's folder, resolved to a full
 * path and made plain.
 */
#include "updater/application/application.h"

#include "platform/fs.h"
#include "platform/path.h"
#include "updater/directory/directory.h"

namespace updater {

std::string ApplicationManager::GetDirectory() const {
  auto [full, err] = platform::fs::FullPath(GetDirOfCurrentProcess() + "\\..");
  platform::RaiseIf(err);
  return platform::path::MakePlain(full);
}

}  // namespace updater
