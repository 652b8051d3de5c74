/*
 * Marks programs in the updater's folder, under the machine-wide compatibility layers key, to run
 * as administrator.
 */
#include "updater/updater/marks.h"

#include <cstdint>

#include "platform/registry.h"
#include "platform/scope.h"

namespace updater {

namespace {

constexpr char kLayersKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// KEY_WRITE, with no registry-view flag.
constexpr std::uint32_t kKeyWrite = 0x20006;

}  // namespace

platform::Error setRights(const std::string& path) {
  // Failures are returned with a prefix, not raised; the key is closed afterwards and a failed
  // close is ignored.
  auto [rKey, open_error] = platform::registry::OpenLocalMachine(kLayersKey, kKeyWrite);
  if (open_error) return platform::Error::Failed("Open reg error: " + open_error.text());
  return platform::WithCleanup(
      [&] {
        if (platform::Error error = rKey.SetString(path, "RUNASADMIN")) {
          return platform::Error::Failed("Set appexe reg value err: " + error.text());
        }
        return platform::Error();
      },
      [&] { rKey.Close().Ignore(); });
}

void setRightsForVersion(const std::string& appDirectory) {
  // Each result is dropped, so a failed mark for one program neither stops the other nor reaches
  // the caller.
  setRights(appDirectory + "\\" + "updater.exe").Ignore();
  setRights(appDirectory + "\\" + "makefile.exe").Ignore();
}

}  // namespace updater
