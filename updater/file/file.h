// The `file` module: copying a file and testing whether a path exists.
#pragma once

#include <string>

#include "platform/error.h"

namespace updater {

// Copies the bytes of `source` into `dst` (created, or truncated where it
// exists), streaming through a fixed buffer, then gives `dst` the permission
// bits of `source` (on Windows: the read-only state), ignoring that step's
// result. Raises when closing either file fails.
platform::Error Copy(const std::string& source, const std::string& dst);

// Copy, with the copy's data written through to the disk before it is
// closed, so that a later rename cannot outlive its bytes.
platform::Error CopyToDisk(const std::string& source, const std::string& dst);

// Whether the path can be examined (following links); every failure is false.
bool Exists(const std::string& fileOrDir);

}  // namespace updater
