// Build-time settings of the launcher.
#pragma once

#include <string_view>

namespace launcher::settings {

inline constexpr std::string_view kNoAppName = "no_project_provided";
inline constexpr std::string_view kNoVersion = "no_version_provided";

extern const std::string_view AppName;  // the main program is AppName + ".exe"
extern const std::string_view Version;  // the version folder it starts

}  // namespace launcher::settings
