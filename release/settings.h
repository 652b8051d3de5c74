// The updater's build-time settings that the release tool's messages use.
#pragma once

#include <string_view>

namespace release::settings {

extern const std::string_view AppName;  // the updater's AppName: its download folder's name
extern const std::string_view ToolVersion;  // harrowmere-release's own version

}  // namespace release::settings
