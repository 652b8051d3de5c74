/*
 * Turns address texts into their parts and back. Split cuts any URI reference into the five Parts,
 * and Compose joins them again. Parse checks that the parts form an absolute http or https address
 * and builds a Url whose target is escaped for a request line. Resolve merges a reference's parts
 * with a base's, removes dot segments and composes the result. Every parse error passes the
 * address through Redacted, so its password is masked.
 */
#include "platform/url.h"

#include <cctype>

#include "platform/escape.h"

namespace platform::url {
namespace {

// The five components of a URI reference (RFC 3986, section 3).
struct Parts {
  bool has_scheme = false;
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// A scheme begins with a letter and goes on with letters, digits, "+", "-" or ".".
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

Parts Split(std::string_view s) {
  Parts p;
  std::size_t colon = s.find(':');
  // The first ":" ends a scheme only when it is not at the start and no "/", "?" or "#" comes
  // before it. find_first_of gives npos when none occurs, which is above any colon. So "a/b:c"
  // stays a path.
  if (colon != std::string_view::npos && colon > 0 && s.find_first_of("/?#") > colon) {
    bool valid = true;
    // One bad character, as in "1x:y", leaves the whole text to the path, with no scheme.
    for (std::size_t i = 0; i < colon; ++i) valid = valid && IsSchemeChar(s[i], i == 0);
    if (valid) {
      p.has_scheme = true;
      p.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut off before the query is looked for, so "a#b?c" has the fragment "b?c" and
  // no query.
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // The query and fragment are already gone, so the authority runs to the next "/" or to the end.
  // "//h" gives the authority "h" and an empty path.
  if (s.substr(0, 2) == "//") {
    p.has_authority = true;
    s.remove_prefix(2);
    const std::size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Example: "/a/b/../c/./d" appends "/a" and "/b", then drops "/b" for "/../". It appends "/c",
  // turns "/./d" into "/d" and appends that, giving "/a/c/d".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last output segment together with its "/". With no "/" left, the output is
      // emptied, so "/../a" gives "/a" and never climbs above the root.
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that the segment keeps its leading "/".
      const std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string Compose(const Parts& p) {
  std::string out;
  if (p.has_scheme) out += p.scheme + ":";
  if (p.has_authority) out += "//" + p.authority;
  out += p.path;
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

// Every parse error quotes the address through Redacted, so no password reaches the message.
Error Invalid(std::string_view text, const std::string& reason) {
  return Error::Failed("parse address \"" + Redacted(text) + "\": " + reason);
}

// Percent-encodes what may not stand in a request line as it is.
std::string EscapeTarget(std::string_view s) {
  // Each escaped byte becomes "%" and two capital hex digits: a space gives "%20", and the byte
  // 0xC3 gives "%C3". A "%" itself passes unchanged, so escapes already present are kept.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::pair<Url, Error> Parse(std::string_view text) {
  if (text.empty()) return {{}, Invalid(text, "empty address")};
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // This check runs over the whole text before splitting, so a tab or line break anywhere is an
    // error, even in the fragment.
    if (b < 0x20 || b == 0x7F) return {{}, Invalid(text, "control character in address")};
  }
  const Parts p = Split(text);
  if (!p.has_scheme) return {{}, Invalid(text, "not an absolute address (no scheme)")};
  Url u;
  // The scheme is compared in small letters, so "HTTPS:" is accepted; the error still quotes it as
  // written.
  for (char c : p.scheme) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") {
    return {{}, Invalid(text, "unsupported protocol scheme \"" + p.scheme + "\"")};
  }
  if (!p.has_authority) return {{}, Invalid(text, "no host")};
  std::string_view authority = p.authority;
  // The last "@" ends the user information, so "a@b@h" gives userinfo "a@b" and host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, Invalid(text, "missing ']' in host")};
    u.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {{}, Invalid(text, "invalid host")};
      port = rest.substr(1);
    }
  } else {
    // Without brackets, the last ":" starts the port. "h:" leaves an empty port, and so the
    // default port. With no ":", substr(0, npos) keeps the whole authority as the host.
    const std::size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return {{}, Invalid(text, "no host")};
  for (char c : u.host) {
    // A ":" is allowed in the host only for a bracketed literal. The authority is not empty here,
    // because the host is not.
    if (c == ' ' || c == '/' || c == '\\' || c == '[' || c == ']' || (c == ':' && authority.front() != '[')) {
      return {{}, Invalid(text, "invalid character in host")};
    }
  }
  u.port = u.secure() ? 443 : 80;
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // The bound is checked before each digit is added, so the value stays at most 655359 however
      // long the digits run. "65536" ends the loop at 65536 and is refused below, as is "0";
      // "0080" gives 80.
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return {{}, Invalid(text, "invalid port")};
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return {{}, Invalid(text, "invalid port")};
    u.port = static_cast<std::uint16_t>(value);
  }
  // The fragment never enters the target, and an empty path is sent as "/".
  u.target = EscapeTarget(p.path.empty() ? std::string("/") : p.path);
  if (p.has_query) u.target += "?" + EscapeTarget(p.query);
  return {u, Error()};
}

// Neither address is checked: a base without a scheme gives a result without one.
std::string Resolve(std::string_view base, std::string_view reference) {
  const Parts b = Split(base);
  const Parts r = Split(reference);
  Parts t;
  if (r.has_scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.has_scheme = b.has_scheme;
    t.scheme = b.scheme;
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      t.has_authority = b.has_authority;
      t.authority = b.authority;
      // An empty reference path keeps the base path. "?q" replaces only the query, and "#f" keeps
      // the base's query as well.
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          t.path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            const std::size_t slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
    }
    t.has_fragment = r.has_fragment;
    t.fragment = r.fragment;
  }
  return Compose(t);
}

std::string Redacted(std::string_view address) {
  std::string shown(address);
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
    std::size_t start = 0;
    const std::size_t scheme_end = address.find("://");
    // Only a valid scheme before "://" moves the start, so the scheme's own ":" is not taken for
    // the password's.
    if (scheme_end != std::string_view::npos && scheme_end < at && scheme_end > 0) {
      bool scheme = true;
      for (std::size_t i = 0; i < scheme_end; ++i) scheme = scheme && IsSchemeChar(address[i], i == 0);
      if (scheme) start = scheme_end + 3;
    }
    // A colon that is not found is npos, which is never below at, so nothing is replaced.
    if (const std::size_t colon = address.find(':', start); colon < at) {
      shown = std::string(address.substr(0, colon + 1)) + "xxxxx" + std::string(address.substr(at));
    }
  }
  return EscapeControls(shown);
}

// Hex digits of either case are read. Decoded bytes are not decoded again, so "%2541" gives "%41".
std::optional<std::string> PercentDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow each "%": "%4" at the end gives nullopt.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]), low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace platform::url
