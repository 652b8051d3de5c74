// The updater's entry point.
#include "updater/updater/entry.h"

#include <cstdio>
#include <exception>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/scope.h"
#include "platform/unicode.h"
#include "updater/directory/directory.h"
#include "updater/io/io.h"
#include "updater/updater/log.h"
#include "updater/updater/pass.h"
#include "updater/updater/records.h"
#include "updater/updater/settings.h"

namespace updater {

// Built during static initialization, before Main checks the settings, so it holds whatever
// placeholders the settings carry.
const std::string packageUrl = ComposePackageUrl(settings::ServerBase, settings::Env, settings::AppName);

std::string ComposePackageUrl(std::string_view base, std::string_view env, std::string_view app_name) {
  // The base is used as given, with no slash added: base "B/", env "Prod", app "App" gives
  // "B/prod/app/autoupdate_package.json".
  return std::string(base) + platform::unicode::ToSimpleLower(env) + "/" +
         platform::unicode::ToSimpleLower(app_name) + "/autoupdate_package.json";
}

void CheckSettings(std::string_view env, std::string_view app_name, std::string_view app_exe) {
  // Env is checked first, so when every setting is a placeholder only the env message is raised.
  if (env == settings::kNoEnv) throw platform::Failure(platform::Error::Failed("No env provided"));
  if (app_name == settings::kNoAppName || app_exe == settings::kNoAppExe) {
    throw platform::Failure(platform::Error::Failed("No AppName or AppExe provided"));
  }
}

std::string LogFileName(int year, int month, int day) {
  char name[40];
  // Day, then month, then a four-digit year: day 5, month 3, year 7 gives "log_05_03_0007.txt",
  // one log file per day.
  std::snprintf(name, sizeof name, "log_%02d_%02d_%04d.txt", day, month, year % 10000);
  return name;
}

int Main() {
  try {
    const std::string dir = GetDirOfCurrentProcess();
    const platform::clock::LocalTime now = platform::clock::Now();
    const FileWriter writer = CreateWriterToFile(dir + "\\" + LogFileName(now.year, now.month, now.day));
    // The second lambda closes the log file after the run, and its close error is ignored.
    platform::WithCleanup(
        [&] {
          log::SetDestination(writer);
          CheckSettings(settings::Env, settings::AppName, settings::AppExe);
          const std::vector<std::string> words = platform::process::CommandLineWords();
          // "test" as the first argument checks the settings and prints "ok" without updating.
          if (words.size() > 1 && words[1] == "test") {
            platform::console::WriteStdout("ok").Ignore();
            return;
          }
          tryUpdate();
        },
        [&] { writer.Close().Ignore(); });
    return 0;
  } catch (const std::exception& failure) {
    platform::console::WriteStderr(failure.what()).Ignore();
  } catch (...) {
    platform::console::WriteStderr("unknown failure").Ignore();
  }
  // Any failure escaping the run is written to stderr and exits with 2.
  return 2;
}

}  // namespace updater
