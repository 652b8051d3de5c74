// The manifest that pack writes: a new one, or an existing one with only the
// values that the release changes replaced, every other byte kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace release {

// A member of the manifest's Packages.Win object, in the order written.
struct WinField {
  std::string key;
  std::string value;  // a JSON string's content (UTF-8)
};

// The manifest of a release of `version` whose Packages.Win object holds
// `win`. With an empty `base`, a new manifest of Version and Packages.Win.
// Otherwise `base` is an existing manifest's text, one JSON object that the
// updater's decoder accepts: the value of every member that the decoder
// takes for Version (its key matched as the decoder matches keys) becomes
// the new version, and that of every Win member of a Packages object the new
// Win object; a missing one is added after the last member of the object
// that lacks it (Win to the last Packages object, when there is one). Every
// other byte of `base` stays as it is, so other keys keep their order,
// spelling and values.
std::string ReleaseManifest(std::string_view base, const std::string& version, const std::vector<WinField>& win);

}  // namespace release
