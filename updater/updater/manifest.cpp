// The manifest check: fetch the update manifest and decode it.
#include <string>

#include "platform/http.h"
#include "platform/scope.h"
#include "updater/updater/download.h"
#include "updater/updater/log.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/records.h"

namespace updater {

VersionInfo UpdateManager::GetUpdate() const {
  std::string manifest;
  return GetUpdate(manifest);
}

VersionInfo UpdateManager::GetUpdate(std::string& manifest) const {
  auto [response, error] = platform::http::Get(packageUrl);
  platform::RaiseIf(error);
  return platform::WithCleanup(
      [&] {
        const std::string answered = AnsweredNote(response.status(), response.reason());
        auto [jsonResp, read_error] = platform::http::ReadAll(response);
        if (read_error) {
          throw platform::Failure(answered.empty() ? read_error : platform::Error::Failed(read_error.text() + answered));
        }
        auto [pack, decode_error] = DecodeManifest(jsonResp);
        // A rejected manifest ends the process here: no guard runs, so the
        // request is closed first. Ending the process with a WinHTTP request
        // open lets its worker threads be torn down while they wait, which
        // kills wine's 32-bit loader now and then.
        if (decode_error) {
          response.Close().Ignore();
          log::Fatal(decode_error.text() + answered);
        }
        manifest = std::move(jsonResp);
        const WinPackageUrl& win = pack.Packages.Win;
        return VersionInfo{win.Url, pack.Version, win.Sha256, win.ChunksUrl, win.ChunksSha256, answered};
      },
      [&] { platform::RaiseIf(response.Close()); });
}

}  // namespace updater
