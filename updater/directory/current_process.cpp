// GetDirOfCurrentProcess. The launcher builds this file into itself too.
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "updater/directory/directory.h"

namespace updater {
namespace {

// The folder part of a program path: the text before its last separator,
// keeping that separator where the folder is a root. A path with no
// separator after its volume has the current folder (of that drive).
std::string FolderPart(const std::string& program) {
  namespace path = platform::path;
  const std::size_t volume = path::VolumeLength(program);
  std::size_t last = program.size();
  while (last > volume && !path::IsSeparator(program[last - 1])) --last;
  if (last == volume) return volume == 0 ? std::string(".") : program.substr(0, volume);
  std::size_t end = last - 1;  // the last separator
  std::size_t body = end;
  while (body > volume && path::IsSeparator(program[body - 1])) --body;
  if (body == volume) return program.substr(0, last);  // a root: keep its separator
  return program.substr(0, end);
}

}  // namespace

std::string GetDirOfCurrentProcess() {
  const std::vector<std::string> words = platform::process::CommandLineWords();
  if (words.empty()) throw platform::Failure("no program path: the command line holds no word");
  auto [full, err] = platform::fs::FullPath(FolderPart(words.front()));
  platform::RaiseIf(err);
  return platform::path::MakePlain(full);
}

}  // namespace updater
