// The `archive` module: unpacking a ZIP archive into a folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace updater {

class ExtractManager {
 public:
  // Empties `dstDir` when something is there, creates it, then writes the
  // archive's entries into it in their stored order, ending at the first
  // failure. Folder entries are made with their parents (a failure to make
  // one is ignored); file entries are not, so a file's folder must exist by
  // then. Failures are returned; a failing close is raised.
  platform::Error ExtractArchive(const std::string& archiveFilename, const std::string& dstDir) const;
};

}  // namespace updater
