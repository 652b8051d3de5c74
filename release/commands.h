// The two commands of harrowmere-release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "release/signatures.h"

namespace release {

struct PackOptions {
  std::filesystem::path folder;  // the version folder
  std::string version;           // V: the manifest's Version
  std::string url;               // the address the package will be served from; its last segment names it
  std::filesystem::path out;     // where the package and autoupdate_package.json go
  std::optional<std::filesystem::path> manifest;  // an existing manifest to start from
  std::optional<SigningKey> signing;  // sign the top-level programs of a copy first, and the manifest
  std::optional<std::int64_t> sign_time;  // the signatures' signing time (seconds since 1970); the clock's when none
  std::string roots;             // the roots that signatures must lead to; the system's when empty
  bool quiet = false;            // no progress, even on a terminal
};

// The package's file name: the last path segment of its address,
// percent-decoded. Refuses (status 1) an address whose path gives none.
std::string PackageFileName(const std::string& url);

// Refuses (status 1) what the updater would refuse, a folder without the
// application's main program, and a launcher.exe whose version resource does
// not give V; otherwise writes <out>/<package file name> and
// <out>/autoupdate_package.json and says so on standard output. Progress, in
// bytes, goes to standard error when it is a terminal. Gives the exit status.
int Pack(const PackOptions& options);

struct CheckOptions {
  std::string manifest;  // a file, or the manifest's http:// or https:// address
  std::optional<std::filesystem::path> package;  // the package file, for a manifest file
  std::optional<std::string> from;  // the installed version of the updater that would read them
  std::string roots;
  // The chunk index that the manifest's ChunksUrl names; <package>.chunks when none is given.
  std::optional<std::filesystem::path> chunks;
  std::optional<std::filesystem::path> signature;  // --signature; the manifest's path + ".p7s" by default
  bool unsigned_manifest = false;                  // --unsigned: for an updater that checks no signature
  int max_age_days = 0;                            // --max-age-days: that updater's maximum age
};

struct SignManifestOptions {
  std::filesystem::path manifest;
  SigningKey key;
  std::optional<std::string> sign_time;  // --sign-time; SOURCE_DATE_EPOCH, else the clock, when none
};

// Writes <manifest>.p7s, the manifest's signature; refuses (status 1) a
// manifest that an updater would refuse once signed.
int SignManifestCommand(const SignManifestOptions& options);

// Says on standard output what a pass of an updater of `from` (of another
// version when none is given) would do with the manifest and the package:
// nothing, install, or fail with the line it would log; the package is
// judged also when the manifest offers `from` itself. With an address, the
// manifest, its signature (<address>.p7s) and the package are fetched as the
// updater fetches them. Gives 0 when the pass would end well, 1 when it
// would fail or install something that does not start.
int Check(const CheckOptions& options);

// The scratch folder's path as the updater of the shipped settings forms it
// for `version`, with the user's temporary folder written as %TEMP%.
std::string ScratchFolder(const std::string& version);

}  // namespace release
