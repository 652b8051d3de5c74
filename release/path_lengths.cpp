/*
 * Measures each entry's installed path in UTF-16 units under a fixed standard version folder. It
 * stops the command at the first entry past the extended-path limit, and folds every path past
 * MAX_PATH into a single warning that names how many there are and which is longest.
 */
#include "release/path_lengths.h"

#include "platform/escape.h"
#include "platform/unicode.h"
#include "release/stop.h"

namespace release {

namespace {

constexpr std::size_t kLongestPlainPath = 259;     // MAX_PATH less its terminating null
constexpr std::size_t kLongestPath = 32767;        // the system's limit, "\\?\" included
constexpr std::size_t kExtendedPrefix = 4;         // "\\?\"
constexpr std::size_t kShownName = 120;            // bytes of a long name that a message shows

// Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as 2.
std::size_t Utf16Length(std::string_view text) { return platform::unicode::Utf8ToUtf16(text).size(); }

std::string Shown(std::string_view name) {
  if (name.size() <= kShownName) return platform::EscapeControls(name);
  std::size_t cut = kShownName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return platform::EscapeControls(name.substr(0, cut)) + "...";
}

}  // namespace

std::string StandardVersionFolder(std::string_view app, std::string_view version) {
  return "C:\\Program Files (x86)\\" + std::string(app) + "\\" + std::string(version) + "\\";
}

std::size_t InstalledPathLength(std::string_view app, std::string_view version, std::string_view entry) {
  if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  // For app "App" and version "1.0" the folder is 31 units, and an entry "lib/a.dll" makes 40; the
  // '/' counts as one unit, like a backslash.
  return Utf16Length(StandardVersionFolder(app, version)) + Utf16Length(entry);
}

std::vector<std::string> CheckPathLengths(const std::vector<FolderEntry>& entries, std::string_view app,
                                          std::string_view version) {
  std::size_t beyond = 0;
  const FolderEntry* longest = nullptr;
  std::size_t longest_length = 0;
  for (const FolderEntry& entry : entries) {
    const std::size_t length = InstalledPathLength(app, version, entry.name);
    // Any length past 32,763 units would, with the 4-unit extended prefix, go beyond 32,767.
    if (kExtendedPrefix + length > kLongestPath) {
      Refuse(Shown(entry.name) + ": its installed path " + StandardVersionFolder(app, version) + "... would be " +
             std::to_string(length) + " characters long, past the " + std::to_string(kLongestPath - kExtendedPrefix) +
             " that Windows opens");
    }
    if (length <= kLongestPlainPath) continue;
    ++beyond;
    // Strictly greater, so among equal lengths the first entry scanned is the one named.
    if (length > longest_length) {
      longest = &entry;
      longest_length = length;
    }
  }
  if (beyond == 0) return {};
  return {std::to_string(beyond) + (beyond == 1 ? " installed path passes " : " installed paths pass ") +
          std::to_string(kLongestPlainPath) + " characters under " + StandardVersionFolder(app, version) +
          ", the longest " + Shown(longest->name) + " with " + std::to_string(longest_length) +
          ": a program that takes no long paths, the application's own among them, may not open them"};
}

}  // namespace release
