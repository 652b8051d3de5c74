// Runs the manifest check once with the log file named by its argument and
// prints the result ("version=..\nurl=..\n", then "sha256=..\n" when the
// manifest gives the package's digest) or "raised: <message>".
#include <exception>
#include <string>

#include "platform/console.h"
#include "platform/process.h"
#include "updater/io/io.h"
#include "updater/updater/log.h"
#include "updater/updater/records.h"

int main() {
  const std::vector<std::string> words = platform::process::CommandLineWords();
  if (words.size() != 2) return 3;
  const updater::FileWriter writer = updater::CreateWriterToFile(words[1]);
  updater::log::SetDestination(writer);
  std::string out;
  try {
    const updater::VersionInfo info = updater::UpdateManager().GetUpdate();
    out = "version=" + info.Version + "\nurl=" + info.UpdateUrl + "\n";
    if (info.Sha256) out += "sha256=" + *info.Sha256 + "\n";
  } catch (const std::exception& failure) {
    out = std::string("raised: ") + failure.what();
  }
  platform::console::WriteStdout(out).Ignore();
  return 0;
}
