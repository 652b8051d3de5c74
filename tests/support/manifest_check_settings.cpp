// Settings of the test programs of the manifest check and the download: the
// manifest lies at http://updates.test/update/manifest-check/harrowmere/
// autoupdate_package.json, reached through the test server as proxy.
#include "updater/updater/settings.h"

#include "platform/process.h"

namespace updater::settings {

extern const std::string_view AppName = "Harrowmere";
extern const std::string_view AppExe = "harrowmere.exe";
extern const std::string_view Env = "manifest-check";
extern const std::string_view ServerBase = "http://updates.test/update/";
extern const std::chrono::milliseconds TestRunLimit = platform::process::kRunLimit;
extern const bool ManifestSignatureRequired = false;
extern const int ManifestMaxAgeDays = 0;

}  // namespace updater::settings
