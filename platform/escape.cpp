/*
 * Rewrites control bytes as visible escapes so that a message stays on one line. MessageLine trims
 * line ends and blanks from the end of a system message, then passes the rest through
 * EscapeControls.
 */
#include "platform/escape.h"

namespace platform {

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 sequences are kept whole.
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string MessageLine(std::string_view message) {
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  return EscapeControls(message);
}

}  // namespace platform
