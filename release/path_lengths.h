// Whether the paths of a package's entries fit where the updater installs
// them: the system's limit for every program, and MAX_PATH for a program
// that takes no long paths, such as the application's own may be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "release/folder.h"

namespace release {

// The folder that an installation of `version` has on a standard system:
// C:\Program Files (x86)\<app>\<version>\ (with its final backslash).
std::string StandardVersionFolder(std::string_view app, std::string_view version);

// The length in UTF-16 units of an entry's installed path under that folder,
// a folder entry without its final separator.
std::size_t InstalledPathLength(std::string_view app, std::string_view version, std::string_view entry);

// Refuses (status 1), naming the entry, one whose installed path would pass
// 32,767 characters even in the extended form ("\\?\" before it), which no
// Windows program can open. Gives the warning, without refusing, that some
// installed paths pass 259 characters, the longest path that a program
// without long-path support opens: how many, and the longest; none when all
// fit.
std::vector<std::string> CheckPathLengths(const std::vector<FolderEntry>& entries, std::string_view app,
                                          std::string_view version);

}  // namespace release
