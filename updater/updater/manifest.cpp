// The manifest check: fetch the update manifest and decode it.
#include <string>

#include "platform/http.h"
#include "platform/scope.h"
#include "updater/updater/log.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/records.h"

namespace updater {

VersionInfo UpdateManager::GetUpdate() const {
  auto [response, error] = platform::http::Get(packageUrl);
  platform::RaiseIf(error);
  return platform::WithCleanup(
      [&] {
        auto [jsonResp, read_error] = platform::http::ReadAll(response);
        platform::RaiseIf(read_error);
        auto [pack, decode_error] = DecodeManifest(jsonResp);
        // A rejected manifest ends the process here: no guard runs, so the
        // request is closed first. Ending the process with a WinHTTP request
        // open lets its worker threads be torn down while they wait, which
        // kills wine's 32-bit loader now and then.
        if (decode_error) {
          response.Close().Ignore();
          log::Fatal(decode_error.text());
        }
        return VersionInfo{pack.Packages.Win.Url, pack.Version, pack.Packages.Win.Sha256};
      },
      [&] { platform::RaiseIf(response.Close()); });
}

}  // namespace updater
