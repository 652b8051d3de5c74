// The unpacking of a package into the updater's scratch folder, played out
// without writing the package's tree: the same ZIP reader and entry-name
// rule, the entries in their stored order, and Windows' file system as the
// unpacking meets it (names compared without regard to letter case, a file's
// folder made only by a folder entry). Every entry is read through, as a
// stream, in bounded memory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/zip/zip.h"

namespace release {

struct UnpackedFile {
  std::string name;  // as the first entry that made it spelled it
  // Where the content that the last entry of that name left is kept: only
  // a program's (a name ending in ".exe"); empty for other files.
  std::filesystem::path content;
};

struct UnpackedTop {
  std::vector<UnpackedFile> files;  // at the top level, in the order they were made
  std::vector<std::string> folders;  // names of the folders at the top level
};

// The archive's bytes from a file, read where the reader asks.
std::unique_ptr<platform::zip::Source> FileSource(const std::filesystem::path& file);

// Unpacks `archive` into `dstDir` (a Windows path) as the updater's
// unpacking does, keeping the top-level programs' contents as files in
// `keep` (an existing folder); the error, in the updater's words, is where
// it would fail.
std::pair<UnpackedTop, platform::Error> Unpack(std::unique_ptr<platform::zip::Source> archive,
                                               const std::string& dstDir, const std::filesystem::path& keep);

}  // namespace release
