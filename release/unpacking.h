// The unpacking of a package into the updater's scratch folder, played out
// in memory: the same ZIP reader and entry-name rule, the entries in their
// stored order, and Windows' file system as the unpacking meets it (names
// compared without regard to letter case, a file's folder made only by a
// folder entry).
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace release {

struct UnpackedFile {
  std::string name;     // as the first entry that made it spelled it
  std::string content;  // as the last entry of that name left it
};

struct UnpackedTop {
  std::vector<UnpackedFile> files;  // at the top level, in the order they were made
  std::vector<std::string> folders;  // names of the folders at the top level
};

// Unpacks `archive` into `dstDir` (a Windows path) as the updater's
// unpacking does; the error, in the updater's words, is where it would fail.
std::pair<UnpackedTop, platform::Error> Unpack(std::string archive, const std::string& dstDir);

}  // namespace release
