// A version folder as a package holds it: every file and folder below it,
// named as archive entries and judged by the rules the updater unpacks by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace release {

struct FolderEntry {
  std::string name;             // the entry's name: "/" between elements, a folder's ends in "/"
  std::filesystem::path path;   // on disk
  bool is_folder = false;
  std::uintmax_t size = 0;      // of a file
};

// The entries below `folder`, in the order of their names' bytes, so that
// each folder comes before what it holds. Refuses (status 1), naming the
// file: an entry that is neither a file nor a folder (a symbolic link
// included); a name that is no UTF-8 text or holds a backslash; a name that
// the updater's entry-name rule refuses; two names in one folder that
// Windows takes for one (equal apart from letter case); and a folder without
// the files "updater.exe", "launcher.exe" and, unless it is empty,
// `main_program` (in any letter case, as Windows finds them) at its top
// level, every missing one named in the one line. Names in the refusals have
// their control characters escaped.
std::vector<FolderEntry> ScanVersionFolder(const std::filesystem::path& folder, const std::string& main_program = "");

// Whether a name ends in ".exe", in any letter case: a program file that the
// updater checks the signature of when it lies at the top level.
bool IsProgramName(std::string_view name);

// Whether a text is valid UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace release
