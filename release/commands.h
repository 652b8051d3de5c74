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
  std::optional<SigningKey> signing;  // sign the top-level programs of a copy first, and the manifest
  std::optional<std::string> sign_time;  // --sign-time: the manifest signature's time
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
  std::optional<std::filesystem::path> signature;  // --signature; the manifest's path + ".p7s" by default
  bool unsigned_manifest = false;                  // --unsigned: for an updater that checks no signature
  int max_age_days = 0;                            // --max-age-days: that updater's maximum age
};

struct SignManifestOptions {
  std::filesystem::path manifest;
  SigningKey key;
  std::optional<std::string> sign_time;
};

// Writes <manifest>.p7s, the manifest's signature; refuses (status 1) a
// manifest that an updater would refuse once signed.
int SignManifestCommand(const SignManifestOptions& options);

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
