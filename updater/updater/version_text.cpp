/*
 * Judges an advertised version text before it names a folder: CheckVersionText refuses on the
 * first failing rule, and EqualUpper compares the text with the installed version character by
 * character under simple upper-case mapping.
 */
#include "updater/updater/version_text.h"

#include <string>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/unicode.h"

namespace updater {
namespace {

// Character by character through the simple upper-case mapping; a byte that
// is no valid UTF-8 compares as itself.
bool EqualUpper(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n = 0, m = 0;
    const char32_t ca = platform::unicode::DecodeUtf8(a, i, n);
    const char32_t cb = platform::unicode::DecodeUtf8(b, j, m);
    // A one-byte replacement marks invalid UTF-8; such a byte matches only the same raw byte on
    // the other side.
    const bool raw_a = ca == platform::unicode::kReplacement && n == 1;
    const bool raw_b = cb == platform::unicode::kReplacement && m == 1;
    if (raw_a || raw_b) {
      if (!(raw_a && raw_b && a[i] == b[j])) return false;
    } else if (platform::unicode::SimpleUpper(ca) != platform::unicode::SimpleUpper(cb)) {
      return false;
    }
    i += n;
    j += m;
  }
  // Both sides must be used up: "1.0" never equals "1.0a".
  return i == a.size() && j == b.size();
}

platform::Error Refused(std::string_view next, const char* why) {
  return platform::Error::Failed("version \"" + platform::EscapeControls(next) + "\" cannot name a version folder: " + why);
}

}  // namespace

platform::Error CheckVersionText(std::string_view next, std::string_view current) {
  if (next.empty()) return Refused(next, "it is empty");
  if (next == "." || next == "..") return Refused(next, "it is a relative folder name");
  if (next.back() == '.' || next.back() == ' ') return Refused(next, "it ends in a dot or a blank");
  for (const char c : next) {
    // Bytes at 0x80 and above pass here, so non-ASCII UTF-8 characters in a version are allowed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Refused(next, "it holds a control character");
    if (std::string_view("\\/:*?\"<>|%").find(c) != std::string_view::npos) {
      return Refused(next, "it holds a character that a folder name or the starter script cannot take");
    }
  }
  if (platform::path::IsDeviceName(next)) return Refused(next, "it names a device");
  // E.g. "1.2B" is refused when "1.2b" is installed.
  if (EqualUpper(next, current)) return Refused(next, "it is the installed version in other letter case");
  return platform::Error();
}

}  // namespace updater
