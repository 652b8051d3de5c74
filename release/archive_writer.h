// The package archive, written with libzip.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "release/folder.h"

namespace release {

// Writes `entries` (as ScanVersionFolder gives them) as the ZIP archive
// `archive`, in their order: folders stored, files deflated at level 9,
// every entry with the time stamp 1980-01-01 00:00 and MS-DOS attributes
// (0x10 for a folder, 0x20 for a file), names marked as UTF-8. So the same
// entries with the same contents give the same bytes. The archive is written
// beside its place and renamed into it once whole. `progress` is told the
// fraction written, in steps of a tenth. Stops the command (status 2) when
// writing fails.
void WriteArchive(const std::filesystem::path& archive, const std::vector<FolderEntry>& entries,
                  const std::function<void(double)>& progress);

}  // namespace release
