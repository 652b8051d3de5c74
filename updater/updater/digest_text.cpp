/*
 * Checks that a manifest's SHA-256 text is exactly 64 hexadecimal digits, and compares two such
 * texts with ASCII letters folded to lower case.
 */
#include "updater/updater/digest_text.h"

#include <string>

#include "platform/escape.h"

namespace updater {
namespace {

constexpr std::size_t kDigits = 64;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

platform::Error CheckDigestText(std::string_view sha256) {
  const std::string what = "manifest: Packages.Win.Sha256 is no SHA-256 digest: ";
  // Of another length the text is not shown: it may be of any size.
  if (sha256.size() != kDigits) {
    // Only the length is reported here, for example "63 bytes where 64 hexadecimal digits belong",
    // because the text itself may be huge.
    return platform::Error::Failed(what + std::to_string(sha256.size()) + " bytes where " + std::to_string(kDigits) +
                                   " hexadecimal digits belong");
  }
  for (const char c : sha256) {
    if (!IsHexDigit(c)) {
      // The text is shown only once its length is known to be 64, with control characters escaped.
      return platform::Error::Failed(what + "\"" + platform::EscapeControls(sha256) +
                                     "\" holds a character that is no hexadecimal digit");
    }
  }
  return platform::Error();
}

bool SameDigest(std::string_view a, std::string_view b) {
  // Texts of different length never match; "AB12" and "ab12" match because Lower folds each byte
  // before comparing.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace updater
