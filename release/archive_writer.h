// The package archive: a ZIP archive written with zlib, its entries
// compressed on every core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/chunks.h"
#include "release/folder.h"

namespace release {

// Where pack restarts each entry's deflate stream, by the content-defined
// rule of the chunk index. Each restart drops deflate's 32 KiB dictionary: at
// this spacing a mixed folder's package is about 0.4% larger than plain
// level-6 deflate makes it.
inline constexpr platform::chunks::Limits kEntryRestarts{16 * 1024, 128 * 1024, 512 * 1024};

// Told the bytes of file content read so far and those of every file.
using ArchiveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes `entries` (as ScanVersionFolder gives them) as the ZIP archive
// `archive`, in their order. Every entry has the time stamp 1980-01-01 00:00
// and MS-DOS attributes (0x10 for a folder, 0x20 for a file), and its name
// marked as UTF-8; ZIP64 records appear only where a size, an offset or the
// number of entries needs them. A file is deflated at level 6 as one deflate
// stream that restarts (a full flush: the dictionary is dropped) at the
// content-defined points of kEntryRestarts in the file's own data,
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
