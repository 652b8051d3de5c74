// The update manifest's decoder: JSON text into a Package.
#pragma once

#include <string_view>
#include <utility>

#include "platform/error.h"
#include "updater/updater/records.h"

namespace updater {

// Arrays and objects may nest this deep; deeper manifests are rejected.
inline constexpr int kMaxManifestDepth = 1000;

// Decodes the body of the manifest response. The whole text must be one JSON
// value, an object or null, before any field is filled; keys name fields
// exactly, or else under Unicode simple case folding; unknown keys are
// skipped with their values, null leaves a field as it is, a repeated key is
// applied again. Bytes that are no valid UTF-8 and unpaired surrogate
// escapes inside strings become U+FFFD. A rejected body gives the decoder's
// message (for a value of the wrong kind, naming the field). Raises a
// Failure when memory runs out.
std::pair<Package, platform::Error> DecodeManifest(std::string_view body);

}  // namespace updater
