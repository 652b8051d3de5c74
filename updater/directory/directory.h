// The `directory` module: the folder of the running program, and emptying
// and making folders.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace updater {

// The absolute folder of the running program, made plain, with backslash
// separators and no trailing separator except at a root; taken from the
// program path (the first word of the command line). Raises a Failure when
// there is no program path or the full-path query fails.
std::string GetDirOfCurrentProcess();

// Empties `dir`, keeping the folder itself.
platform::Error RemoveDirectory(const std::string& dir);

// Makes `dir` and every missing folder above it.
platform::Error CreateDirectory(const std::string& dir, std::uint32_t mode);

}  // namespace updater
