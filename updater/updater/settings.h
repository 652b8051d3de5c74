// Build-time settings of the updater, fixed when the program is built.
#pragma once

#include <chrono>
#include <string_view>

namespace updater::settings {

inline constexpr std::string_view kNoAppName = "no_project_provided";
inline constexpr std::string_view kNoAppExe = "no_exe_specified";
inline constexpr std::string_view kNoEnv = "no_env_provided";

extern const std::string_view AppName;  // product name
extern const std::string_view AppExe;   // file name of the start program
extern const std::string_view Env;      // release channel
extern const std::string_view ServerBase;  // update server's base address, ends in "/update/"
// How long a test run of a new package's program may take before it is
// ended and counts as failed.
extern const std::chrono::milliseconds TestRunLimit;
// Whether a pass acts only on a manifest that carries the publisher's
// signature (UPDATER_MANIFEST_SIGNATURE "required"; "off" checks none).
extern const bool ManifestSignatureRequired;
// With a signature required: how many days before this computer's clock the
// manifest's signing time may lie; 0 sets no limit
// (UPDATER_MANIFEST_MAX_AGE_DAYS).
extern const int ManifestMaxAgeDays;

}  // namespace updater::settings
