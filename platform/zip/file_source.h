// Opening a ZIP archive from a file.
#pragma once

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/zip/zip.h"

namespace platform::zip {

// Opens the file at `path` and reads its central directory.
std::pair<Reader, Error> OpenArchive(const std::string& path);

}  // namespace platform::zip
