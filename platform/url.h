// Absolute HTTP and HTTPS addresses: parsing, and resolving a reference
// (a redirect's Location) against the address it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::url {

struct Url {
  std::string scheme;    // "http" or "https", in small letters
  std::string userinfo;  // before "@" in the authority, without it
  std::string host;      // as written; an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the scheme's default when none is written
  std::string target;    // path and query as sent in the request line, at least "/"

  bool secure() const { return scheme == "https"; }
};

// Parses an absolute http:// or https:// address (the scheme in any letter
// case). The fragment is dropped. An empty, relative or malformed address,
// or one of another scheme, is an error.
std::pair<Url, Error> Parse(std::string_view text);

// Resolves `reference` against the absolute address `base` by the rules of
// RFC 3986 (section 5.2): an absolute reference stands alone, "//host/.."
// takes the base's scheme, "/path" its authority, and a relative path is
// merged with the base's path, with "." and ".." segments removed.
std::string Resolve(std::string_view base, std::string_view reference);

// Resolves every "%XX" of `text` to its byte; nothing for a "%" that two hex
// digits do not follow.
std::optional<std::string> PercentDecode(std::string_view text);

// An address (or a proxy's "host:port" value) as texts show it: the password
// of its user information written as "xxxxx" and its control characters as
// escapes. The user information is what stands before the last "@", after
// the "://" of a scheme where the text begins with one; its password is what
// follows its first ":". So no password shows, however the text is formed.
std::string Redacted(std::string_view address);

}  // namespace platform::url
