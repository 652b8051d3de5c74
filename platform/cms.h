// Detached CMS (PKCS #7) signatures over bytes, checked with the system's
// CryptoAPI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::cms {

struct Signer {
  // The simple display name of the signing certificate, as Windows shows a
  // program's signer.
  std::string name;
  // The signing-time attribute, in seconds since 1970-01-01 UTC; none when
  // the signature carries none.
  std::optional<std::int64_t> signing_time;
};

// Checks that `signature`, a detached SignedData in DER with one signer,
// is over exactly `content`: the signature value is verified, and the
// messageDigest signed attribute must be the SHA-256 of `content` computed
// here. The signing certificate must have the code-signing usage and lead,
// through the certificates that the signature carries and the system's
// stores, to a trusted root under the Authenticode chain policy, with
// revocation checked for the chain but the root; a revocation server that
// cannot be reached lets the check pass, a revoked certificate does not.
// Any chain that the system reports with an error status is refused,
// besides the policy's own answer. The error says why, without the
// operation's name.
std::pair<Signer, Error> VerifyDetached(std::string_view content, std::string_view signature);

}  // namespace platform::cms
