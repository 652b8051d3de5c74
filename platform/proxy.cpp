#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform::proxy {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The capital name wins. An empty value counts as unset, so an empty HTTPS_PROXY falls through to
// https_proxy.
std::string FirstSet(const Environment& env, const char* upper, const char* lower) {
  std::string value = env(upper);
  if (value.empty()) value = env(lower);
  return value;
}

// A dotted IPv4 address.
std::optional<std::uint32_t> ParseIpv4(std::string_view s) {
  std::uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    std::uint32_t part = 0;
    // Reading stops at four digits, so a long run of digits is refused by the check below instead
    // of growing part without bound.
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits])) && digits < 4) {
      part = part * 10 + static_cast<std::uint32_t>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
    value = (value << 8) | part;
    s.remove_prefix(digits);
    ++parts;
    if (parts < 4) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return value;
}

bool IsLocalHost(std::string_view host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  const std::optional<std::uint32_t> ip = ParseIpv4(h);
  return ip && (*ip >> 24) == 127;
}

bool HasDomainSuffix(std::string_view host, std::string_view suffix) {
  // The host must be strictly longer than the suffix, so ".example.com" never matches the bare
  // name "example.com".
  return host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix;
}

bool EntryMatches(std::string_view entry, const std::string& host, std::uint16_t port) {
  if (entry == "*") return true;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::optional<std::uint32_t> net = ParseIpv4(entry.substr(0, slash));
    const std::optional<std::uint32_t> ip = ParseIpv4(host);
    std::string_view bits_text = entry.substr(slash + 1);
    // A range matches only a host written as an IPv4 address; a host name is never compared
    // against it.
    if (!net || !ip || bits_text.empty() || bits_text.size() > 2) return false;
    int bits = 0;
    for (char c : bits_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*net & mask) == (*ip & mask);
  }
  // An optional port: "host:port" or "[v6]:port"; a bare IPv6 literal has none.
  std::string_view name = entry;
  std::optional<std::uint16_t> entry_port;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      rest.remove_prefix(1);
      unsigned value = 0;
      for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      entry_port = static_cast<std::uint16_t>(value);
    }
  } else if (const std::size_t colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    unsigned value = 0;
    for (char c : name.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    entry_port = static_cast<std::uint16_t>(value);
    name = name.substr(0, colon);
  }
  // An entry with a port applies to that port alone; one without a port matches every port.
  if (entry_port && *entry_port != port) return false;
  // A leading "*." is cut to ".", so "*.example.com" behaves exactly as ".example.com" and matches
  // subdomains only.
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (name.empty()) return false;
  // A name beginning with a dot matches by plain suffix. Any other name matches itself, or a host
  // that ends in a dot followed by the name, so "example.com" matches "a.example.com" but not
  // "badexample.com".
  if (name.front() == '.') return HasDomainSuffix(host, name);
  // The host itself, or a subdomain of it.
  return host == name ||
         (HasDomainSuffix(host, name) && host[host.size() - name.size() - 1] == '.');
}

// Encodes three bytes at a time into four characters and pads a short last group with '=': "ab"
// gives "YWI=".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // For n input bytes in a group, n + 1 characters carry data and the rest are padding.
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// "user[:password]", each percent-decoded; nothing for a bad escape.
std::optional<Login> ParseLogin(std::string_view userinfo) {
  // Splits at the first colon, so a password may itself contain colons. Both halves must
  // percent-decode, or the whole login is refused.
  const std::size_t colon = userinfo.find(':');
  std::optional<std::string> user = url::PercentDecode(userinfo.substr(0, colon));
  std::optional<std::string> password =
      url::PercentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
  if (!user || !password) return std::nullopt;
  return Login{std::move(*user), std::move(*password)};
}

}  // namespace

std::string BasicAuthorization(const Login& login) { return "Basic " + Base64(login.user + ":" + login.password); }

// Entries are trimmed of spaces and tabs and lowercased like the host. Empty entries, as in
// "a,,b", are skipped.
bool Bypassed(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  const std::string h = Lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    const std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, h, port)) return true;
  }
  return false;
}

// With no proxy value set, NO_PROXY is never read. Local hosts go direct even when NO_PROXY is
// empty.
std::pair<std::optional<Proxy>, Error> ForRequest(const url::Url& target, const Environment& env) {
  std::string value;
  if (target.secure()) value = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  if (value.empty()) value = FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return {std::nullopt, Error()};
  if (IsLocalHost(target.host)) return {std::nullopt, Error()};
  if (Bypassed(FirstSet(env, "NO_PROXY", "no_proxy"), target.host, target.port)) return {std::nullopt, Error()};
  // A value without a scheme names the proxy's host and port alone.
  std::string address = value;
  if (const std::size_t scheme_end = address.find("://"); scheme_end == std::string::npos) {
    address = "http://" + address;
  } else if (Lower(std::string_view(address).substr(0, scheme_end)) != "http") {
    return {std::nullopt, Error::Failed("proxy " + url::Redacted(value) + ": only http:// proxies are supported")};
  }
  // Error texts pass the value through url::Redacted, never raw.
  const Error invalid = Error::Failed("proxy " + url::Redacted(value) + ": invalid proxy address");
  auto [proxy_url, error] = url::Parse(address);
  if (error) return {std::nullopt, invalid};
  // Only the host and port of the proxy's address are kept; any path in the value has no effect.
  Proxy proxy{proxy_url.host, proxy_url.port, std::nullopt};
  // An address with no user information gets no login. One whose user information fails to decode
  // is refused as invalid.
  if (!proxy_url.userinfo.empty()) {
    proxy.login = ParseLogin(proxy_url.userinfo);
    if (!proxy.login) return {std::nullopt, invalid};
  }
  return {std::move(proxy), Error()};
}

}  // namespace platform::proxy
