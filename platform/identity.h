// Telling whether two names or paths stand for the same file or folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::fs {

// Windows' own comparison of names without regard to letter case: ordinal,
// each UTF-16 unit through the system's upper-case table, no locale.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// What tells a file or folder apart from every other one of the machine: its
// volume's serial number and its file index.
struct Identity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of what `path` leads to (links and junctions followed), so
// that a short name, a name in another letter case or a junction changes
// nothing. None when the path does not exist; an error when it exists but
// cannot be examined.
std::pair<std::optional<Identity>, Error> IdentityOf(const std::string& path);

// Whether the two paths lead to the same file or folder (volume serial number
// and file index, links and junctions followed), so that a short name, a
// name in another letter case or a junction is recognised. A path that does
// not exist gives false; one that exists but cannot be examined, an error.
std::pair<bool, Error> SameObject(const std::string& a, const std::string& b);

}  // namespace platform::fs
