// Choice of the proxy for one request, from the environment alone:
// HTTP_PROXY (or http_proxy) for http:// addresses; HTTPS_PROXY (or
// https_proxy) for https:// addresses, falling back to HTTP_PROXY; the
// capital name is read first and an empty value counts as unset. Hosts that
// NO_PROXY (or no_proxy) lists, and the local host, are reached directly.
// The user information of the proxy's address is the proxy's login.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/url.h"

namespace platform::proxy {

// Gives the value of an environment variable, empty when it is unset.
using Environment = std::function<std::string(const std::string& name)>;

// A proxy's login, percent-decoded from "user:password@" in its address.
struct Login {
  std::string user;
  std::string password;  // empty when the address names a user alone
};

struct Proxy {
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::optional<Login> login;  // when the address has user information
};

// The proxy for a request to `target`; nothing for a direct connection. A
// proxy value that is no http:// address (a bare "host:port" counts as one)
// is an error, whose text shows the value as url::Redacted() does.
std::pair<std::optional<Proxy>, Error> ForRequest(const url::Url& target, const Environment& env);

// The value of a Proxy-Authorization header that gives `login` as Basic
// credentials: "Basic " and the base64 of "user:password".
std::string BasicAuthorization(const Login& login);

// True when `host` (and `port`) is to be reached directly by the NO_PROXY
// list `no_proxy`: comma-separated entries, each "*" (every host), an IP
// address, an IPv4 range as address/bits, or a host name with an optional
// ":port", where "example.com" matches that host and its subdomains and
// ".example.com" (or "*.example.com") only its subdomains.
bool Bypassed(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace platform::proxy
