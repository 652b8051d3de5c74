#include "updater/updater/cleanup.h"

#include <vector>

#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "updater/directory/directory.h"
#include "updater/file/file.h"
#include "updater/updater/download.h"
#include "updater/updater/verify.h"

namespace updater {
namespace {

constexpr const char* kMarkerFile = "\\qz_versioninfo.txt";

// A folder that must stay: the text of `path` names it, compared in plain
// form without regard to letter case, or the two lead to the same folder
// (a short name, for one).
class KeptFolder {
 public:
  explicit KeptFolder(const std::string& dir) : dir_(dir), plain_(platform::path::MakePlain(dir)) {}

  bool NamedBy(const std::string& plain_path) const {
    return platform::fs::EqualIgnoringCase(plain_path, plain_);
  }

  // When the identity of either cannot be read, `path` may be this folder
  // all the same, and is taken as it.
  bool MaybeSameAs(const std::string& path) const {
    auto [same, err] = platform::fs::SameObject(path, dir_);
    return same || !err.ok();
  }

 private:
  std::string dir_;
  std::string plain_;
};

}  // namespace

void createMarker(const std::string& versionDir) {
  auto [marker, err] = platform::fs::Open(versionDir + kMarkerFile, platform::fs::kReadWrite |
                                                                      platform::fs::kCreate | platform::fs::kTruncate,
                                          0666);
  platform::RaiseIf(err);
  platform::RaiseIf(marker.Close());
}

void cleanTemporaryFiles(const std::string& archivePath, const VersionInfo& versionInfo) {
  RemoveDirectory(scratchFolder(archivePath, versionInfo)).Ignore();
  // A package that came with a chunk index stays as the seed of the next
  // update, the only one: a seed serves only while its version runs.
  const std::string folder = platform::path::Parent(archivePath);
  const std::string kept = std::string(kSeedPrefix) + versionInfo.Version + kSeedSuffix;
  const bool keep = versionInfo.Sha256 && versionInfo.ChunksUrl &&
                    platform::fs::Rename(archivePath, folder + "\\" + kept).ok();
  if (!keep) platform::fs::RemoveAll(archivePath).Ignore();
  auto [dir, open_err] = platform::fs::Open(folder, platform::fs::kReadOnly, 0);
  if (open_err) return;
  auto [entries, list_err] = dir.ReadEntries();
  dir.Close().Ignore();
  if (list_err) return;
  const std::string prefix = kSeedPrefix, suffix = kSeedSuffix;
  for (const platform::fs::Entry& entry : entries) {
    const std::string& name = entry.name;
    const bool seed = name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
                      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    // A link in a seed's place is none of ours: removing it may remove
    // what it points to (as wine does).
    if (!seed || entry.kind != platform::fs::Kind::kFile || (keep && name == kept)) continue;
    const std::string path = folder + "\\" + name;
    {
      auto [file, err] = platform::fs::Open(path, platform::fs::kReadOnly | platform::fs::kNoFollow, 0);
      if (err || file.Stat().first.is_link) continue;
    }
    platform::fs::RemoveAll(path).Ignore();
  }
}

void removeOldVersions(const std::string& curVersionDir, const std::string& NextVersionDir) {
  const std::string parentDir = curVersionDir + "\\..";
  auto [dir, open_err] = platform::fs::Open(parentDir, platform::fs::kReadOnly, 0);
  platform::RaiseIf(open_err);
  platform::WithCleanup(
      [&] {
        auto [objects, list_err] = dir.ReadEntries();
        platform::RaiseIf(list_err);
        const KeptFolder running(curVersionDir);
        const KeptFolder installed(NextVersionDir);
        for (const platform::fs::Entry& object : objects) {
          const std::string path = platform::path::Join(parentDir, object.name);
          if (object.kind != platform::fs::Kind::kDirectory) continue;
          const std::string checkFile = path + kMarkerFile;
          if (running.NamedBy(path) || installed.NamedBy(path)) continue;
          if (!Exists(checkFile)) continue;
          if (running.MaybeSameAs(path) || installed.MaybeSameAs(path)) continue;
          const platform::Error removed = platform::fs::RemoveAll(path);
          if (removed.ok()) continue;
          if (!Exists(checkFile)) createMarker(path);
          throw platform::Failure(removed);
        }
      },
      [&] { platform::RaiseIf(dir.Close()); });
}

}  // namespace updater
