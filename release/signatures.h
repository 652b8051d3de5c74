// Code signatures of Windows program files, read and made with osslsigncode.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace release {

// A certificate's name as Windows shows a signer: its common name, else its
// organizational unit, organization or e-mail address.
std::string DisplayName(X509* certificate);

struct Signature {
  bool valid = false;
  std::string signer;  // of a valid signature
  std::string reason;  // why it is not valid
};

// Reads the file's embedded signature with `osslsigncode verify`: valid when
// the signature matches the file and its certificates lead to a root of
// `roots` (a file of PEM certificates; the system's roots when empty).
// Revocation lists are not fetched. The signer is the signing certificate's
// name as Windows shows it: its common name, else its organizational unit,
// organization or e-mail address. Stops the command (status 2) when
// osslsigncode cannot be run.
Signature ReadSignature(const std::filesystem::path& file, const std::string& roots);

struct SigningKey {
  std::string certificates;  // the signing certificate, then those that lead from it to the root (PEM)
  std::string key;           // its private key
  std::string timestamp;     // the time-stamp server's address, or empty for none
  std::optional<std::int64_t> time;  // the signing time (seconds since 1970); the clock's when none
};

// Stops the command (status 2), in one line, when the key cannot be read or
// does not belong to the first certificate of the certificate file.
void CheckSigningKey(const SigningKey& key);

// Signs the file in place with `osslsigncode sign` (SHA-256), replacing a
// signature it carries. Stops the command (status 2) when signing fails,
// naming the file as `shown`.
void Sign(const std::filesystem::path& file, const SigningKey& key, const std::string& shown);

}  // namespace release
