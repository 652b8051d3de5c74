/*
 * Scans a version folder into the sorted list of entries a package will hold, refusing what the
 * updater would refuse. Walk lists one folder at a time. For each entry it checks the type, that
 * the name is UTF-8, that it holds no backslash, the updater's own entry-name rule, and
 * case-insensitive clashes within that folder. It descends into subfolders only after the folder's
 * own entries are done. ScanVersionFolder then requires the updater, the launcher and, when one is
 * named, the main program at the top level as files, and sorts the entries by name.
 */
#include "release/folder.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "release/files.h"
#include "release/stop.h"
#include "updater/archive/entry_name.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// Any absolute destination does: the rule judges names against it lexically.
constexpr std::string_view kDestination = "C:\\version";

std::string Describe(const fs::path& path) { return Shown(path); }

// A name that is no valid UTF-8, its invalid bytes written as \xNN.
std::string ShowBytes(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = 0;
    // A lone invalid byte decodes to U+FFFD with length 1, so the bytes 'a', 0xFF show as "a\xFF".
    // A valid U+FFFD takes three bytes and is kept as text.
    if (platform::unicode::DecodeUtf8(name, i, n) == platform::unicode::kReplacement && n == 1) {
      const auto b = static_cast<unsigned char>(name[i]);
      shown += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
    } else {
      shown.append(name.substr(i, n));
    }
    i += n;
  }
  return shown;
}

void Walk(const fs::path& folder, const std::string& prefix, std::vector<FolderEntry>& out) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) CannotRun(Describe(folder) + ": cannot be listed: " + error.message());
  // The names of this folder as Windows compares them, to find two that it
  // would take for one.
  std::map<std::string, fs::path> seen;
  // Subfolders are walked after the loop, so each folder's entries precede those of its subfolders
  // until the final sort.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) CannotRun(Describe(folder) + ": cannot be listed: " + error.message());
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // symlink_status judges a link as itself rather than its target, so any link is refused below.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) CannotRun(Describe(path) + ": " + error.message());
    const bool is_folder = fs::is_directory(status);
    if (!is_folder && !fs::is_regular_file(status)) {
      Refuse(Describe(path) + ": is neither a file nor a folder (a symbolic link, a device or a pipe); "
             "a package holds files and folders only");
    }
    if (!IsUtf8(name)) {
      Refuse(Describe(folder / ShowBytes(name)) + ": its name is no UTF-8 text, as the updater reads entry names");
    }
    if (name.find('\\') != std::string::npos) {
      Refuse(Describe(path) + ": its name holds a backslash, which Windows takes for a folder separator");
    }
    FolderEntry entry;
    // Folder names end in "/": prefix "bin/" and folder "x" give "bin/x/".
    entry.name = prefix + name + (is_folder ? "/" : "");
    entry.path = path;
    entry.is_folder = is_folder;
    // Only files get a size; folders keep the default.
    if (!is_folder) entry.size = fs::file_size(path, error);
    if (error) CannotRun(Describe(path) + ": " + error.message());
    // Joins the name to the fixed destination, so CheckEntryName can judge the resulting path
    // lexically.
    const std::string output = platform::path::Join(kDestination, entry.name);
    if (platform::Error refused = updater::CheckEntryName(entry.name, output, kDestination)) {
      Refuse(Describe(path) + ": " + refused.text());
    }
    // Keys the map by upper-cased name, so "Readme.txt" and "README.TXT" in one folder collide.
    // The second one met is refused, and the message names the first.
    const auto [other, fresh] = seen.emplace(platform::unicode::ToSimpleUpper(name), path);
    if (!fresh) {
      Refuse(Describe(path) + ": Windows takes its name and that of " + Describe(other->second) +
             " for one (they differ only in letter case)");
    }
    if (is_folder) folders.push_back(path);
    out.push_back(std::move(entry));
  }
  // Each subfolder extends the prefix by its name and "/", matching the folder entry's own name
  // recorded above.
  for (const fs::path& sub : folders) Walk(sub, prefix + sub.filename().string() + "/", out);
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    // An invalid sequence decodes to U+FFFD for one byte; U+FFFD itself takes three.
    if (platform::unicode::DecodeUtf8(text, i, n) == platform::unicode::kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsProgramName(std::string_view name) {
  // Compares the last four characters ignoring ASCII case: "SETUP.EXE" counts, "a.exe.txt" does
  // not.
  return name.size() >= 4 && platform::path::EqualAsciiNoCase(name.substr(name.size() - 4), ".exe");
}

std::vector<FolderEntry> ScanVersionFolder(const fs::path& folder, const std::string& main_program) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) CannotRun(Describe(folder) + ": is no folder");
  std::vector<FolderEntry> entries;
  Walk(folder, "", entries);
  // Index 0 is the updater, 1 the launcher, and 2 the main program when one is named. The messages
  // below rely on that order.
  std::vector<std::string> programs = {"updater.exe", "launcher.exe"};
  if (!main_program.empty()) programs.push_back(main_program);
  std::string missing;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::string& program = programs[i];
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const FolderEntry& e) {
      // Folder names carry a trailing "/", which is stripped so a folder named like a program is
      // found and refused.
      const std::string_view name = e.is_folder ? std::string_view(e.name).substr(0, e.name.size() - 1) : e.name;
      return platform::path::EqualAsciiNoCase(name, program);
    });
    if (found != entries.end() && found->is_folder) {
      Refuse(Describe(found->path) + ": is a folder, where " +
             (i < 2 ? "the updater runs a program" : "the launcher starts the main program"));
    }
    if (found == entries.end()) {
      // With the updater and the main program "app.exe" both absent, this builds "no updater.exe,
      // no app.exe (the main program, which the launcher starts)".
      missing += (missing.empty() ? "no " : ", no ") + platform::EscapeControls(program);
      if (i == 2) missing += " (the main program, which the launcher starts)";
    }
  }
  if (!missing.empty()) Refuse(Describe(folder) + ": holds " + missing + " at its top level");
  // Sorts by the names' byte order.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace release
