// The package archive: a ZIP archive written with zlib, its entries
// compressed on every core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "release/folder.h"

namespace release {

// Told the bytes of file content read so far and those of every file.
using ArchiveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes `entries` (as ScanVersionFolder gives them) as the ZIP archive
// `archive`, in their order. Every entry has the time stamp 1980-01-01 00:00
// and MS-DOS attributes (0x10 for a folder, 0x20 for a file), and its name
// marked as UTF-8; ZIP64 records appear only where a size, an offset or the
// number of entries needs them. A file is deflated at level 6 as one deflate
// stream that restarts (a full flush: the dictionary is dropped) at the
// content-defined points of chunker::kEntryRestarts in the file's own data,
// so the compressed bytes after a restart depend on the data after it alone;
// it is stored instead when that is not smaller. Folders and empty files are
// stored. The pieces between restarts are compressed by `threads` threads
// (0: one per core that the process may run on), and the bytes are the same
// whatever their number. Memory stays bounded whatever the files' sizes. The
// archive is written beside its place and renamed into it once whole. Stops
// the command (status 2) when reading or writing fails, or a file changes
// while it is packed.
void WriteArchive(const std::filesystem::path& archive, const std::vector<FolderEntry>& entries,
                  const ArchiveProgress& progress, unsigned threads = 0);

}  // namespace release
