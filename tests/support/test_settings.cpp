// Settings for test programs that link the updater's main module.
#include "updater/updater/settings.h"

#include "platform/process.h"

namespace updater::settings {

extern const std::string_view AppName = "Harrowmere";
extern const std::string_view AppExe = "harrowmere.exe";
extern const std::string_view Env = "prod";
extern const std::string_view ServerBase = "http://updates.test/update/";
extern const std::chrono::milliseconds TestRunLimit = platform::process::kRunLimit;
extern const bool ManifestSignatureRequired = false;
extern const int ManifestMaxAgeDays = 0;

}  // namespace updater::settings
