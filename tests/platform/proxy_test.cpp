/*
 * Tests the choice of a proxy for a request URL from proxy environment variables, the Basic
 * authorization value built from a login, and the matching of hosts against a no-proxy list.
 * Choose renders each ForRequest outcome as one string, so a whole table of cases compares with a
 * single EXPECT_EQ: an error as "error: " followed by its text, a direct connection as "", and
 * otherwise host:port with an optional login. The environment is a fixed map read through a lookup
 * lambda, so the process's real variables play no part.
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::proxy::BasicAuthorization;
using platform::proxy::Bypassed;
using platform::proxy::ForRequest;
using platform::proxy::Login;

// One row of a table; env stands in for the environment variables ForRequest may read.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* target;
  const char* proxy;  // "host:port" (and " as user/password"), or "" for direct
};

// A URL that fails to parse fails the test but still runs through ForRequest, so the row's own
// comparison also reports.
std::string Choose(const Case& c) {
  auto [target, parse_error] = platform::url::Parse(c.target);
  EXPECT_FALSE(parse_error) << parse_error.text();
  // A name missing from the map reads as an empty string.
  auto lookup = [&](const std::string& name) {
    auto it = c.env.find(name);
    return it == c.env.end() ? std::string() : it->second;
  };
  // The error is checked before the proxy, so a failing row yields its error text even when a
  // proxy value came back too.
  auto [proxy, error] = ForRequest(target, lookup);
  if (error) return "error: " + error.text();
  if (!proxy) return "";
  // The host is printed without brackets, so the IPv6 proxy `[::2]:5` shows as "::2:5"; a login
  // adds " as user/password", as in "p:3128 as user/secret".
  std::string chosen = proxy->host + ":" + std::to_string(proxy->port);
  if (proxy->login) chosen += " as " + proxy->login->user + "/" + proxy->login->password;
  return chosen;
}

// The rows fix the order of choice: the upper-case name is read before the lower-case one, an
// empty value counts as unset, https falls back to HTTP_PROXY while HTTPS_PROXY never serves http,
// and loopback hosts always go direct.
TEST(Proxy, ChoosesFromTheEnvironment) {
  const Case cases[] = {
      {"none set", {}, "http://h/", ""},
      {"http proxy", {{"HTTP_PROXY", "http://p:3128"}}, "http://h/", "p:3128"},
      {"lower case", {{"http_proxy", "p:8080"}}, "http://h/", "p:8080"},
      {"capital first", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://h/", "a:1"},
      {"empty counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}, "http://h/", "b:2"},
      {"default port", {{"HTTP_PROXY", "http://p"}}, "http://h/", "p:80"},
      {"https proxy", {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:2"}}, "https://h/", "s:2"},
      {"https lower case", {{"https_proxy", "s:2"}}, "https://h/", "s:2"},
      {"https falls back to http", {{"HTTP_PROXY", "http://a:1"}}, "https://h/", "a:1"},
      {"https proxy not for http", {{"HTTPS_PROXY", "http://s:2"}}, "http://h/", ""},
      {"local host direct", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:9/", ""},
      {"loopback direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:9/", ""},
      {"loopback range direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.1.2.3/", ""},
      {"ipv6 loopback direct", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]/", ""},
      {"no_proxy", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h"}}, "http://h/", ""},
      {"no_proxy lower", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "other, h"}}, "http://h/", ""},
      {"no_proxy miss", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other"}}, "http://h/", "p:1"},
      {"ipv6 proxy", {{"HTTP_PROXY", "http://[::2]:5"}}, "http://h/", "::2:5"},
      {"socks refused", {{"HTTP_PROXY", "socks5://p:1"}}, "http://h/",
       "error: proxy socks5://p:1: only http:// proxies are supported"},
      {"malformed refused", {{"HTTP_PROXY", "http://p:port"}}, "http://h/", "error: proxy http://p:port: invalid proxy address"},
  };
  for (const Case& c : cases) EXPECT_EQ(Choose(c), c.proxy) << c.name;
}

// Credentials come from the user information before the host and are percent-decoded, and every
// error text shows the password as xxxxx and control characters escaped.
TEST(Proxy, LoginFromTheUserInformation) {
  const Case cases[] = {
      {"user and password", {{"HTTP_PROXY", "http://user:secret@p:3128"}}, "http://h/", "p:3128 as user/secret"},
      {"for https too", {{"HTTPS_PROXY", "http://user:secret@s:2"}}, "https://h/", "s:2 as user/secret"},
      {"without scheme", {{"http_proxy", "user:secret@p:8080"}}, "http://h/", "p:8080 as user/secret"},
      {"percent-decoded", {{"HTTP_PROXY", "http://us%20er%3A:s%3Ac%40r%25t@p:1"}}, "http://h/", "p:1 as us er:/s:c@r%t"},
      {"an @ in the password", {{"HTTP_PROXY", "http://user:se@cret@p:1"}}, "http://h/", "p:1 as user/se@cret"},
      {"user alone", {{"HTTP_PROXY", "http://user@p:1"}}, "http://h/", "p:1 as user/"},
      {"empty password", {{"HTTP_PROXY", "http://user:@p:1"}}, "http://h/", "p:1 as user/"},
      {"direct all the same", {{"HTTP_PROXY", "http://user:secret@p:1"}}, "http://localhost/", ""},
      // No error text holds the password.
      {"bad escape", {{"HTTP_PROXY", "http://user:se%zzt@p:1"}}, "http://h/",
       "error: proxy http://user:xxxxx@p:1: invalid proxy address"},
      {"malformed", {{"HTTP_PROXY", "http://user:secret@p:port"}}, "http://h/",
       "error: proxy http://user:xxxxx@p:port: invalid proxy address"},
      {"other scheme", {{"HTTP_PROXY", "socks5://user:secret@p:1"}}, "http://h/",
       "error: proxy socks5://user:xxxxx@p:1: only http:// proxies are supported"},
      {"slash in the password", {{"HTTPS_PROXY", "https://user:se/cret@p:1"}}, "https://h/",
       "error: proxy https://user:xxxxx@p:1: only http:// proxies are supported"},
      {"scheme-like password without a scheme", {{"HTTP_PROXY", "user:pa://ss@proxy:3128"}}, "http://h/",
       "error: proxy user:xxxxx@proxy:3128: only http:// proxies are supported"},
      {"line end in the value", {{"HTTP_PROXY", "socks5://user:secret@p:1\r\n"}}, "http://h/",
       "error: proxy socks5://user:xxxxx@p:1\\r\\n: only http:// proxies are supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Choose(c), c.proxy) << c.name;
}

// Each row checks "Basic " followed by the base64 of user, ":" and password; "a:" (2 bytes) gets
// one pad character, "ab:" (3 bytes) none, ":" (1 byte) two, and the 4 bytes C3 A9 3A FF encode as
// they are.
TEST(Proxy, BasicAuthorization) {
  struct Row {
    Login login;
    const char* value;
  };
  const Row rows[] = {
      {{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{"a", ""}, "Basic YTo="},
      {{"ab", ""}, "Basic YWI6"},
      {{"", ""}, "Basic Og=="},
      {{"\xC3\xA9", "\xFF"}, "Basic w6k6/w=="},
  };
  for (const Row& r : rows) EXPECT_EQ(BasicAuthorization(r.login), r.value) << r.login.user;
}

// The rows fix the matching rules: "*" matches every host, a plain name matches itself and its
// subdomains in any case but not a longer label, a leading dot matches only subdomains, a port
// limits the entry to that port, CIDR ranges match addresses, and blank entries and an empty list
// match nothing.
TEST(Proxy, NoProxyEntries) {
  struct Row {
    const char* list;
    const char* host;
    int port;
    bool direct;
  };
  const Row rows[] = {
      {"*", "anything", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.Example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "example.com", 80, false},
      {".example.com", "a.example.com", 80, true},
      {"*.example.com", "a.example.com", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.7", "192.168.1.7", 80, true},
      {"::2", "::2", 80, true},
      {"[::2]:81", "::2", 81, true},
      {" a , , b ", "b", 80, true},
      {"", "h", 80, false},
  };
  for (const Row& r : rows) {
    // The port is kept as an int in the table and narrowed here to the uint16_t that Bypassed
    // takes.
    EXPECT_EQ(Bypassed(r.list, r.host, static_cast<std::uint16_t>(r.port)), r.direct)
        << "'" << r.list << "' for " << r.host << ":" << r.port;
  }
}

}  // namespace
