// The launcher: starts the main program of the version it belongs to.
#include <exception>
#include <string>
#include <vector>

#include "launcher/launcher/settings.h"
#include "platform/console.h"
#include "platform/dll_search.h"
#include "platform/process.h"
#include "updater/directory/directory.h"

namespace launcher {
namespace {

constexpr std::string_view kUninstall = "--uninstallApplication";

// Refuses to run while the placeholder name or version is still set, and answers a first argument
// of "test" with "ok" alone. Otherwise it builds the path "<own folder>\<Version>\<AppName>.exe"
// and starts that program.
int Run() {
  if (settings::AppName == settings::kNoAppName || settings::Version == settings::kNoVersion) {
    throw platform::Failure("No AppName or Version provided");
  }
  const std::vector<std::string> words = platform::process::CommandLineWords();
  const bool has_argument = words.size() > 1;
  if (has_argument && words[1] == "test") {
    platform::console::WriteStdout("ok").Ignore();
    return 0;
  }
  const bool is_uninstall = has_argument && words[1] == kUninstall;
  // The list given to Start always holds one word, empty unless the first argument asked for an
  // uninstall.
  const std::string uninstall_arg = is_uninstall ? std::string(kUninstall) : std::string();

  const std::string target = updater::GetDirOfCurrentProcess() + "\\" + std::string(settings::Version) + "\\" +
                             std::string(settings::AppName) + ".exe";
  auto [child, err] = platform::process::Start(target, {uninstall_arg});
  platform::RaiseIf(err);
  // Only an uninstall waits for the child to end, and the result of the wait is dropped. A normal
  // start returns 0 at once.
  if (is_uninstall) child.Wait().second.Ignore();
  return 0;
}

}  // namespace
}  // namespace launcher

int main() {
  // A failure here writes its text and exits with 2 before Run is reached.
  if (const platform::Error err = platform::dll_search::KeepToSystemFolder()) {
    platform::console::WriteStderr(err.text()).Ignore();
    return 2;
  }
  // Any exception from Run, such as a missing setting or a failed start, ends with its text on
  // stderr and exit code 2.
  try {
    return launcher::Run();
  } catch (const std::exception& failure) {
    platform::console::WriteStderr(failure.what()).Ignore();
  } catch (...) {
    platform::console::WriteStderr("unknown failure").Ignore();
  }
  return 2;
}
