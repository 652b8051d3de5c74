// The package digest that the manifest may give (Packages.Win.Sha256).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace updater {

// Whether `sha256` can name a package's SHA-256: exactly 64 hexadecimal
// digits, in any letter case. The error says why not.
platform::Error CheckDigestText(std::string_view sha256);

// Whether two digest texts that passed CheckDigestText name the same digest,
// letter case aside.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace updater
