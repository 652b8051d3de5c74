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
  // The package's chunk index: its address and its SHA-256 (as Sha256).
  std::optional<std::string> ChunksUrl = std::nullopt;
  std::optional<std::string> ChunksSha256 = std::nullopt;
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
  std::optional<std::string> ChunksUrl = std::nullopt;     // Packages.Win.ChunksUrl
  std::optional<std::string> ChunksSha256 = std::nullopt;  // Packages.Win.ChunksSha256
  std::string Answered = std::string();  // AnsweredNote() of the manifest's response: empty for a 2xx status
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
  // then have that digest, or no archive is left. With a Sha256, a download
  // cut short leaves its partial file for the next pass to go on from, and
  // a chunk index lets the pass take what the seed (the package that the
  // running version came in) shares with the new package.
  // `answered`, when given, receives AnsweredNote() of the package's
  // response; the failures on its body end with it.
  std::string DownloadUpdate(const VersionInfo& info, std::string* answered = nullptr) const;
};

}  // namespace updater
