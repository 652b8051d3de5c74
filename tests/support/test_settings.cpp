// Settings for test programs that link the updater's main module.
#include "updater/updater/settings.h"

namespace updater::settings {

extern const std::string_view AppName = "Harrowmere";
extern const std::string_view AppExe = "harrowmere.exe";
extern const std::string_view Env = "prod";
extern const std::string_view ServerBase = "http://updates.test/update/";

}  // namespace updater::settings
