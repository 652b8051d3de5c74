// The records of the update engine.
#pragma once

#include <string>

namespace updater {

// The update manifest's address, composed before main runs.
extern const std::string packageUrl;

struct PackageUrl {
  std::string Url;
};

struct PackageSet {
  PackageUrl Mac;
  PackageUrl Win;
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
};

// Made by the update pass for one pass.
struct UpdateManager {
  std::string Version;            // the installed version
  std::string DownloadDirectory;  // the user's temporary folder, no final backslash

  VersionInfo GetUpdate() const;
  std::string DownloadUpdate(const VersionInfo& info) const;
};

}  // namespace updater
