// The `application` module: the application folder.
#pragma once

#include <string>

namespace updater {

struct ApplicationManager {
  // The parent of the running program's folder (the root itself at a root),
  // absolute and made plain. Raises when it cannot be determined.
  std::string GetDirectory() const;
};

}  // namespace updater
