// The updater's entry: the manifest address and the checks of the settings.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// ServerBase + lower-cased Env + "/" + lower-cased AppName + "/autoupdate_package.json",
// lower-cased by the Unicode simple mapping.
std::string ComposePackageUrl(std::string_view base, std::string_view env, std::string_view app_name);

// Raises "No env provided" or "No AppName or AppExe provided" for a placeholder.
void CheckSettings(std::string_view env, std::string_view app_name, std::string_view app_exe);

// "log_dd_mm_yyyy.txt".
std::string LogFileName(int year, int month, int day);

// The whole run; the value is the exit status.
int Main();

}  // namespace updater
