#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using platform::url::Parse;
using platform::url::Resolve;

TEST(UrlParse, TakesAbsoluteHttpAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://updates.test/update/prod/a.json", "http", "updates.test", 80, "/update/prod/a.json"},
      {"HTTPS://Example.COM", "https", "Example.COM", 443, "/"},
      {"http://127.0.0.1:8080?x=1#frag", "http", "127.0.0.1", 8080, "/?x=1"},
      {"http://user:pw@h:81/p", "http", "h", 81, "/p"},
      {"http://[::1]:9000/p", "http", "::1", 9000, "/p"},
      {"http://h/a b/\xC3\xA4?q=\"x\"", "http", "h", 80, "/a%20b/%C3%A4?q=%22x%22"},
  };
  for (const Case& c : cases) {
    auto [u, error] = Parse(c.text);
    ASSERT_FALSE(error) << c.text << ": " << error.text();
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
  }
}

TEST(UrlParse, RefusesWhatCannotBeFetched) {
  const char* cases[] = {
      "",                   // empty
      "/relative/pkg.zip",  // relative
      "pkg.zip",
      "ftp://h/pkg.zip",  // another scheme
      "file:///C:/pkg.zip",
      "C:\\pkg.zip",  // a drive letter is no scheme of ours
      "http:/h/p",    // no authority
      "http:///p",    // no host
      "http://h:0/",
      "http://h:65536/",
      "http://h:8x/",
      "http://h\n/",
      "http://h/a\r\n2026/12/15 10:00:00 b.zip",
      "http://[::1/",
      "http://user:secret@h:8x/",
      "http://user:se\ncret@h/",
  };
  for (const char* text : cases) {
    auto [u, error] = Parse(text);
    EXPECT_TRUE(error) << '"' << text << "\" parsed";
    EXPECT_NE(error.text().find("parse address"), std::string::npos) << error.text();
    EXPECT_EQ(error.text().find_first_of("\r\n"), std::string::npos) << error.text();  // one log line
    EXPECT_EQ(error.text().find("secret"), std::string::npos) << error.text();
  }
}

TEST(UrlRedacted, ShowsNoPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@p:3128", "http://user:xxxxx@p:3128"},
      {"https://user:secret@updates.test/update/pkg.zip", "https://user:xxxxx@updates.test/update/pkg.zip"},
      {"user:secret@p:3128", "user:xxxxx@p:3128"},
      {"http://user:a@b:c@p/x", "http://user:xxxxx@p/x"},
      {"http://user:a/b@p", "http://user:xxxxx@p"},
      {"http://user:pa://ss@p:3128", "http://user:xxxxx@p:3128"},
      {"user:pa://ss@proxy:3128", "user:xxxxx@proxy:3128"},  // no scheme: "user:pa" is none
      {"http://user:secret@", "http://user:xxxxx@"},
      {"http://user:se\r\ncret@p", "http://user:xxxxx@p"},
      {"http://h/a\tb\x7F", "http://h/a\\tb\\x7F"},
      {"http://user@p:3128", "http://user@p:3128"},
      {"http://p:3128", "http://p:3128"},
      {"p:3128", "p:3128"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(platform::url::Redacted(address), shown) << address;
}

TEST(UrlResolve, FollowsReferenceResolution) {
  // The examples of RFC 3986, section 5.4, and the shapes a Location takes.
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x", "https://other:8443/x"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(Resolve(base, reference), expected) << reference;
  }
  EXPECT_EQ(Resolve("http://h:81", "next?n=2"), "http://h:81/next?n=2");
}

}  // namespace
