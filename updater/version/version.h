// The `version` module: the installed version.
#pragma once

#include <string>

namespace updater {

struct VersionManager {
  // The name of the running program's folder: the text after the last
  // backslash of GetDirOfCurrentProcess (empty at a root). Raises as that does.
  std::string GetCurrentVersion() const;
};

}  // namespace updater
