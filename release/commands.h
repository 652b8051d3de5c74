// The two commands of harrowmere-release.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "release/signatures.h"

namespace release {

struct PackOptions {
  std::filesystem::path folder;  // the version folder
  std::string version;           // V: the manifest's Version, and the archive's name
  std::string url;               // the address the package will be served from
  std::filesystem::path out;     // where <V>.zip and autoupdate_package.json go
  std::optional<SigningKey> signing;  // sign the top-level programs of a copy first
  std::string roots;             // the roots that signatures must lead to; the system's when empty
};

// Refuses (status 1) what the updater would refuse, and a launcher.exe whose
// version resource does not give V; otherwise writes <out>/<V>.zip and
// <out>/autoupdate_package.json and says so on standard output. Progress
// goes to standard error when it is a terminal. Gives the exit status.
int Pack(const PackOptions& options);

struct CheckOptions {
  std::filesystem::path manifest;
  std::filesystem::path package;
  std::optional<std::string> from;  // the installed version of the updater that would read them
  std::string roots;
  // The chunk index that the manifest's ChunksUrl names; <package>.chunks when none is given.
  std::optional<std::filesystem::path> chunks;
};

// Reads the manifest and the package as the updater will and says on
// standard output what a pass of an updater of `from` (of another version
// when none is given) would do: nothing, install, or fail with the line it
// would log. Gives 0 when the pass would end well, 1 when it would fail or
// install a launcher of another version.
int Check(const CheckOptions& options);

// The scratch folder's path as the updater of the shipped settings forms it
// for `version`, with the user's temporary folder written as %TEMP%.
std::string ScratchFolder(const std::string& version);

}  // namespace release
