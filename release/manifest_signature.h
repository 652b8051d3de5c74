// The update manifest's signature: a detached CMS SignedData (DER) over the
// manifest's exact bytes, made and judged with OpenSSL's CMS functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"
#include "release/signatures.h"

namespace release {

// The signature file's name beside the manifest.
std::filesystem::path ManifestSignaturePath(const std::filesystem::path& manifest);

// The signing time: `option` (--sign-time, seconds since 1970), else the
// environment's SOURCE_DATE_EPOCH, else the clock. Stops the command
// (status 2) when the text given is no such number.
std::int64_t SigningTime(const std::optional<std::string>& option);

// The manifest's signature by the first certificate of key.certificates,
// carrying it and the rest of that file (the certificates up to the root),
// with SHA-256 and the signed attributes content type, signing time (`time`)
// and message digest. The same bytes and time give the same signature.
// Stops the command (status 2) when the key or certificates cannot be used.
std::string SignManifest(const std::string& manifest, const SigningKey& key, std::int64_t time);

// Refuses (status 1), in the updater's words, a manifest that an updater
// would refuse once it is signed: one that the decoder rejects, or that
// gives no Packages.Win.Sha256.
void CheckSignableManifest(const std::string& manifest, const std::string& shown);

struct ManifestSignatureVerdict {
  // Why an updater that requires a signature refuses it (the reason of its
  // line, after "manifest signature <address>: "); empty when it accepts it.
  platform::Error refused;
  std::string signer;  // of a signature that verified
  std::optional<std::int64_t> signing_time;
};

struct ManifestSignatureCheck {
  std::string manifest;                  // the manifest's bytes
  std::optional<std::string> signature;  // the signature's bytes; none when it is missing
  std::string roots;                     // the roots it must lead to; the system's when empty
  std::string own_signer;                // the running updater's signer
  bool installs = true;                  // the manifest advertises another version than the installed one
  bool has_sha256 = true;                // the manifest gives Packages.Win.Sha256
  int max_age_days = 0;                  // the updater's maximum age; 0 for none
  std::int64_t now = 0;                  // the updater's clock
};

// Judges the signature as the updater does: it must be a detached SignedData
// of one signer, read no further than the updater's bound, over exactly the
// manifest's bytes with a SHA-256 message digest, by a certificate for code
// signing that leads to one of the roots, and then pass the updater's own
// rule (updater::judgeManifestSigner).
ManifestSignatureVerdict JudgeManifestSignature(const ManifestSignatureCheck& check);

}  // namespace release
