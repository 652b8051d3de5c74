// The records of the update engine.
#pragma once

#include <optional>
#include <string>

namespace updater {

// The update manifest's address, composed before main runs.
extern const std::string packageUrl;

struct PackageUrl {
  std::string Url;
};

// The Windows package: its address and, when the manifest gives one, the
// SHA-256 of the whole archive as the manifest spells it (CheckDigestText
// says whether it is one).
struct WinPackageUrl {
  std::string Url;
  std::optional<std::string> Sha256 = std::nullopt;  // none when the key is missing or null
};

struct PackageSet {
  PackageUrl Mac;
  WinPackageUrl Win;
};

// The decoded update manifest.
struct Package {
  std::string Name;
  std::string Version;
  std::string ManifestUrl;
  PackageSet Packages;
};

// The result of the manifest check.
struct VersionInfo {
  std::string UpdateUrl;
  std::string Version;
  std::optional<std::string> Sha256 = std::nullopt;  // Packages.Win.Sha256, when the manifest gives it
};

// Made by the update pass for one pass.
struct UpdateManager {
  std::string Version;            // the installed version
  std::string DownloadDirectory;  // the user's temporary folder, no final backslash

  VersionInfo GetUpdate() const;
  // The same, also giving the manifest's bytes as they came.
  VersionInfo GetUpdate(std::string& manifest) const;
  // Fetches the package into the download folder and gives the archive's
  // path. A Sha256 in `info` must have passed CheckDigestText; the body must
  // then have that digest, or no archive is left.
  std::string DownloadUpdate(const VersionInfo& info) const;
};

}  // namespace updater
