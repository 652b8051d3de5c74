// The update manifest's signature: fetched beside the manifest and checked
// before a pass acts on anything the manifest says.
#pragma once

#include <string>

#include "updater/updater/records.h"

namespace updater {

// Whether the pass checks the signature of a manifest that it read: with the
// setting "required", when the manifest advertises another version than the
// installed one, and on every pass when a maximum age is set.
bool manifestSignatureChecked(const VersionInfo& info, const std::string& currentVersion);

// Fetches the signature from the manifest's address followed by ".p7s"
// (reading at most kMaxManifestSignatureBytes of it) and raises, with one
// line that says why, unless it is a signature of exactly `manifest` by the
// running updater's signer that judgeManifestSigner accepts. `installs`
// tells a manifest of another version than the installed one.
void checkManifestSignature(const std::string& manifest, const VersionInfo& info, bool installs);

}  // namespace updater
