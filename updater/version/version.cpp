/*
 * The installed version is the running program's folder name.
 */
#include "updater/version/version.h"

#include "updater/directory/directory.h"

namespace updater {

std::string VersionManager::GetCurrentVersion() const {
  const std::string dir = GetDirOfCurrentProcess();
  // Without a backslash, npos plus one wraps to 0, giving the whole text.
  return dir.substr(dir.rfind('\\') + 1);
}

}  // namespace updater
