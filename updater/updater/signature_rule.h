// What a pass requires of the update manifest's signature once the system
// has verified it: the rules that the updater applies and the release tool
// reports in the updater's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace updater {

// A signature is read no further than this: no detached signature of a
// manifest comes near it.
inline constexpr std::size_t kMaxManifestSignatureBytes = 64 * 1024;

// The signature's address: the manifest's address followed by ".p7s".
std::string manifestSignatureUrl(const std::string& manifestUrl);

// The failure line's text for the signature at `signatureUrl`: "manifest
// signature <address>: <reason>", the address without its password.
std::string manifestSignatureFailure(const std::string& signatureUrl, const std::string& reason);

// Why a pass refuses a manifest whose signature the system verified, made by
// `signer` at `signingTime` (seconds since 1970, none when the signature
// carries no signing time); empty when it accepts it. The signer must be the
// running updater's (`ownSigner`, compared character for character). With a
// maximum age (days, 0 for none), the signing time must lie at most that
// many days before `now` and at most one day after it. `installs` tells a
// manifest that the pass acts on, which must also give the package's SHA-256
// (`hasSha256`), so that the signature reaches every byte of the package.
platform::Error judgeManifestSigner(const std::string& signer, std::optional<std::int64_t> signingTime,
                                    const std::string& ownSigner, std::int64_t now, int maxAgeDays, bool installs,
                                    bool hasSha256);

// A time (seconds since 1970) as "2026-12-16 09:30:00 UTC".
std::string utcText(std::int64_t seconds);

}  // namespace updater
