// Administrator marks: the compatibility layer's "run as administrator".
#pragma once

#include <string>

#include "platform/error.h"

namespace updater {

// Marks the program at `path` (the value name, as given) to run as
// administrator under HKEY_LOCAL_MACHINE's compatibility-layer key, when
// that key exists and may be written. Returns the failure; raises nothing.
platform::Error setRights(const std::string& path);

// Marks appDirectory's "updater.exe" and "makefile.exe"; failures ignored.
void setRightsForVersion(const std::string& appDirectory);

}  // namespace updater
