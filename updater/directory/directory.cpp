// Emptying and making folders.
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "updater/directory/directory.h"

namespace updater {

namespace fs = platform::fs;

platform::Error RemoveDirectory(const std::string& dir) {
  // The folder is opened as the name itself, never through a link, and the
  // open does not share deletion: while it is held nobody can put a link in
  // the folder's place.
  auto [d, open_err] = fs::Open(dir, fs::kReadOnly | fs::kNoFollow, 0);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> platform::Error {
        auto [info, stat_err] = d.Stat();
        if (stat_err) return stat_err;
        if (info.is_link) {
          return platform::OpError("remove", dir, "the folder is a link or junction, which is not followed");
        }
        auto [names, list_err] = d.ReadNames();
        if (list_err) return list_err;
        for (const std::string& name : names) {
          if (platform::Error err = fs::RemoveAll(platform::path::Join(dir, name))) return err;
        }
        return platform::Error();
      },
      [&] { platform::RaiseIf(d.Close()); });
}

platform::Error CreateDirectory(const std::string& dir, std::uint32_t mode) { return fs::MkdirAll(dir, mode); }

}  // namespace updater
