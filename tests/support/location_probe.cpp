// Prints what the folder-location operations give for this process's
// command line, one line each, or "raised: <message>".
#include <exception>
#include <string>

#include "platform/console.h"
#include "updater/application/application.h"
#include "updater/directory/directory.h"
#include "updater/version/version.h"

namespace {

template <class Fn>
std::string Try(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& failure) {
    return std::string("raised: ") + failure.what();
  }
}

}  // namespace

int main() {
  std::string out = Try([] { return updater::GetDirOfCurrentProcess(); }) + "\n";
  out += Try([] { return updater::VersionManager().GetCurrentVersion(); }) + "\n";
  out += Try([] { return updater::ApplicationManager().GetDirectory(); }) + "\n";
  platform::console::WriteStdout(out).Ignore();
  return 0;
}
