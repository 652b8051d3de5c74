// The HTTP client and the package download against the loopback test server.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chunks.h"
#include "platform/digest.h"
#include "platform/http.h"
#include "scratch_folder.h"
#include "test_server.h"
#include "updater/updater/download.h"
#include "updater/updater/records.h"
#include "windows_test_support.h"

namespace {

using platform::http::Get;
using platform::http::ReadAll;

// Wine's WinHTTP takes a chunked body whose connection closes before the last
// chunk for a whole one, and reports nothing that tells the two apart.
bool WineTruncatesChunks() { return scratch::UnderWine(); }

// Wine's WinHTTP sends no proxy credentials with the CONNECT of a tunnel and
// goes on to the handshake whatever the CONNECT's answer, so a tunnel through
// a proxy that asks for a login never opens there.
bool WineTunnelsWithoutLogin() { return scratch::UnderWine(); }

// A query value that stands for `text`, byte for byte: every byte
// percent-encoded.
std::string QueryValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    value += hex;
  }
  return value;
}

// 300 KB that no compression shrinks much, and a text that gzip does.
const std::string& Payload() {
  static const std::string bytes = [] {
    std::string s(300 * 1024, '\0');
    unsigned x = 12345;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return s;
  }();
  return bytes;
}

struct Fetched {
  int status = 0;
  std::string body;
  std::string error;  // of the request or the read
};

// The request line that the server echoed: "GET <origin><path> HTTP/1.1",
// where the origin may carry the scheme's default port.
bool RequestLineIs(const std::string& echo, const std::string& origin, const std::string& path) {
  const std::string line = echo.substr(0, echo.find("\r\n"));
  if (line == "GET " + origin + path + " HTTP/1.1") return true;
  return !origin.empty() && line == "GET " + origin + ":80" + path + " HTTP/1.1";
}

Fetched Fetch(const std::string& url, platform::http::Options options = {}) {
  Fetched f;
  auto [response, error] = Get(url, options);
  if (error) {
    f.error = error.text();
    return f;
  }
  f.status = response.status();
  auto [body, read_error] = ReadAll(response);
  f.body = body;
  f.error = read_error.text();
  EXPECT_FALSE(response.Close()) << url;
  return f;
}

class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_server::Serve("http/payload.bin", Payload());
    // The test root, trusted by this wine prefix from now on.
    const std::string root = test_support::ReadFile(test_server::StateFile("root.der"));
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(root.data()),
                                                        static_cast<DWORD>(root.size())))
        << GetLastError();
  }
  void SetUp() override { test_server::ClearProxyEnv(); }
};

TEST_F(Http, SendsOnlyTheDefaultHeaders) {
  const Fetched f = Fetch(test_server::Url("/__echo"));
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /__echo HTTP/1.1");
  EXPECT_NE(f.body.find("\r\nUser-Agent: " + std::string(platform::http::kUserAgent) + "\r\n"), std::string::npos)
      << f.body;
  EXPECT_NE(f.body.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << f.body;
  // Nothing else but the host and the connection's own header.
  std::size_t lines = 0;
  for (std::size_t at = f.body.find("\r\n"); at != std::string::npos; at = f.body.find("\r\n", at + 2)) {
    const std::string line = f.body.substr(at + 2, f.body.find("\r\n", at + 2) - at - 2);
    if (line.empty()) continue;
    ++lines;
    const std::string name = line.substr(0, line.find(':'));
    EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept-Encoding" || name == "Connection") << line;
  }
  EXPECT_GE(lines, 3u);
}

TEST_F(Http, BodiesWhateverTheirFramingAndStatus) {
  struct Case {
    const char* query;
    int status;
  };
  const Case cases[] = {
      {"", 200},
      {"?mode=chunked", 200},
      {"?mode=unframed", 200},
      {"?gzip=1", 200},
      {"?gzip=1&mode=chunked", 200},
      {"?gzip=1&mode=unframed", 200},
      {"?status=404", 404},
      {"?status=500&mode=chunked", 500},
      {"?status=203&gzip=1", 203},
  };
  for (const Case& c : cases) {
    const Fetched f = Fetch(test_server::Url(std::string("/http/payload.bin") + c.query));
    EXPECT_EQ(f.error, "") << c.query;
    EXPECT_EQ(f.status, c.status) << c.query;
    EXPECT_TRUE(f.body == Payload()) << c.query << ": " << f.body.size() << " bytes";
  }
  // Empty bodies, also when declared as gzip with no byte of a gzip stream.
  for (const char* query : {"?body=&status=204", "?body=&coding=gzip", "?body=&coding=gzip&mode=chunked",
                            "?body=&coding=gzip&mode=unframed", "?body=&gzip=1"}) {
    const Fetched empty = Fetch(test_server::Url(std::string("/http/payload.bin") + query));
    EXPECT_EQ(empty.error, "") << query;
    EXPECT_EQ(empty.body, "") << query;
  }
}

TEST_F(Http, BodyThatEndsEarly) {
  struct Case {
    const char* query;
    bool fails;
  };
  const Case cases[] = {
      {"?short=100000", true},
      {"?short=100000&mode=chunked", true},
      {"?short=100000&mode=unframed", false},
      {"?short=1000&gzip=1", true},
      {"?short=1000&gzip=1&mode=unframed", true},  // the gzip stream itself ends early
  };
  for (const Case& c : cases) {
    if (std::string(c.query).find("chunked") != std::string::npos && WineTruncatesChunks()) continue;
    const Fetched f = Fetch(test_server::Url(std::string("/http/payload.bin") + c.query));
    EXPECT_EQ(!f.error.empty(), c.fails) << c.query << ": " << f.error;
    if (!c.fails) {
      EXPECT_TRUE(f.body == Payload().substr(0, 100000)) << c.query << ": " << f.body.size();
    }
  }
}

TEST_F(Http, RedirectsUpToTheTenthRequest) {
  struct Case {
    const char* query;
    bool fails;
  };
  const Case cases[] = {
      {"?redirect=9", false},
      {"?redirect=10", true},
      {"?redirect=1&code=301", false},
      {"?redirect=1&code=303", false},
      {"?redirect=1&code=307", false},
      {"?redirect=1&code=308", false},
      {"?redirect=9&code=308&abs=1", false},
      {"?redirect=10&code=307&abs=1", true},
  };
  for (const Case& c : cases) {
    const Fetched f = Fetch(test_server::Url(std::string("/http/payload.bin") + c.query));
    if (c.fails) {
      EXPECT_NE(f.error.find("stopped after 10 redirects"), std::string::npos) << c.query << ": " << f.error;
    } else {
      EXPECT_EQ(f.error, "") << c.query;
      EXPECT_EQ(f.status, 200) << c.query;
      EXPECT_TRUE(f.body == Payload()) << c.query;
    }
  }
  // A Location's bytes as they came, those outside printable ASCII
  // percent-encoded in the next request.
  const std::pair<const char*, const char*> locations[] = {
      {"/__echo/d\xC3\xA9st?q=\xC3\xA9", "/__echo/d%C3%A9st?q=%C3%A9"},
      {"/__echo/\xE2\x82\xAC\x81", "/__echo/%E2%82%AC%81"},
      {"/__echo/a%20b c", "/__echo/a%20b%20c"},
  };
  for (const auto& [location, target] : locations) {
    const Fetched f = Fetch(test_server::Url("/x?location=" + QueryValue(location)));
    EXPECT_EQ(f.error, "") << target;
    EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), std::string("GET ") + target + " HTTP/1.1") << target;
  }

  // A redirect status without a Location is the answer itself.
  const Fetched bare = Fetch(test_server::Url("/http/payload.bin?status=302&body=moved"));
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(bare.body, "moved");
}

TEST_F(Http, ProxyFromTheEnvironmentForEachRequest) {
  test_server::SetEnv("HTTP_PROXY", test_server::Proxy());
  Fetched f = Fetch("http://updates.test/__echo");
  ASSERT_EQ(f.error, "");
  EXPECT_TRUE(RequestLineIs(f.body, "http://updates.test", "/__echo")) << f.body;

  // The local host is reached directly even with a proxy set.
  f = Fetch(test_server::Url("/__echo"));
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /__echo HTTP/1.1");

  // A direct first request redirected to a host that only the proxy reaches.
  f = Fetch(test_server::Url("/x?location=http://updates.test/http/payload.bin"));
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.body == Payload());

  // HTTPS through the proxy: HTTP_PROXY serves when HTTPS_PROXY is unset.
  // (A tunnel, or, from wine's WinHTTP, the absolute address sent to the proxy.)
  const std::string secure_origin = "https://secure.test:" + std::to_string(test_server::TlsPort());
  const std::string secure = secure_origin + "/__echo";
  f = Fetch(secure);
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(RequestLineIs(f.body, "", "/__echo") || RequestLineIs(f.body, secure_origin, "/__echo")) << f.body;

  // NO_PROXY sends the request directly, where the name does not resolve.
  test_server::SetEnv("NO_PROXY", "example.org,.test");
  f = Fetch("http://updates.test/__echo");
  EXPECT_NE(f.error, "");
  test_server::SetEnv("NO_PROXY", "");

  // The lower-case name, and HTTPS_PROXY over HTTP_PROXY for HTTPS.
  test_server::SetEnv("HTTP_PROXY", "");
  test_server::SetEnv("http_proxy", test_server::Proxy());
  EXPECT_EQ(Fetch("http://updates.test/__echo").error, "");
  test_server::SetEnv("HTTPS_PROXY", "http://127.0.0.1:9");
  EXPECT_NE(Fetch(secure).error, "");
}

// How often the login-asking proxy has answered 407 for `key` (see test_server.py).
int Denials(const std::string& key) {
  return std::stoi(Fetch(test_server::Url("/__denials?of=" + QueryValue(key))).body);
}

TEST_F(Http, ProxyLoginFromTheProxyAddress) {
  const std::string port = std::to_string(test_server::TlsPort());
  const std::string secure = "https://secure.test:" + port + "/__echo";
  const std::string tunnel = "CONNECT secure.test:" + port;
  const std::string header = "\r\nProxy-Authorization: Basic dXBkYXRlcjpzM2NyOnRAcHc=\r\n";  // updater:s3cr:t@pw
  struct Case {
    const char* name;
    std::string userinfo;
    bool admitted;
  };
  const Case cases[] = {
      {"right login", test_server::kProxyLogin, true},
      {"wrong password", "updater:wrong", false},
      {"user alone", "updater", false},
      {"no login", "", false},
  };
  for (const Case& c : cases) {
    test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy(c.userinfo));
    const int denied = Denials("/__echo"), denied_tunnel = Denials(tunnel);
    const Fetched plain = Fetch("http://updates.test/__echo");
    EXPECT_EQ(plain.error, "") << c.name;
    if (c.admitted) {
      EXPECT_EQ(plain.status, 200) << c.name;
      EXPECT_TRUE(RequestLineIs(plain.body, "http://updates.test", "/__echo")) << plain.body;
      EXPECT_NE(plain.body.find(header), std::string::npos) << plain.body;
      // The login went with the first request, not after a challenge.
      EXPECT_EQ(Denials("/__echo"), denied) << c.name;
    } else {
      // The proxy's page is the answer, as for any status.
      EXPECT_EQ(plain.status, 407) << c.name;
      EXPECT_EQ(plain.body, test_server::kProxyDenied) << c.name;
    }
    if (WineTunnelsWithoutLogin()) continue;
    const Fetched tunnelled = Fetch(secure);
    EXPECT_EQ(tunnelled.error, "") << c.name;
    if (c.admitted) {
      // The server at the end of the tunnel never sees the login.
      EXPECT_EQ(tunnelled.status, 200) << c.name;
      EXPECT_NE(tunnelled.body.find("/__echo HTTP/1.1\r\n"), std::string::npos) << tunnelled.body;
      EXPECT_EQ(tunnelled.body.find("Proxy-Authorization"), std::string::npos) << tunnelled.body;
      EXPECT_EQ(Denials(tunnel), denied_tunnel) << c.name;
    } else {
      EXPECT_EQ(tunnelled.status, 407) << c.name;
      EXPECT_EQ(tunnelled.body, test_server::kProxyDenied) << c.name;
    }
  }

  // The login goes to the proxy alone: not on a direct hop, and on every
  // proxied hop of a fetch.
  test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy(test_server::kProxyLogin));
  Fetched f = Fetch(test_server::Url("/__echo"));
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /__echo HTTP/1.1");
  EXPECT_EQ(f.body.find("Proxy-Authorization"), std::string::npos) << f.body;
  f = Fetch(test_server::Url("/x?location=http://updates.test/x%3Flocation%3D/__echo"));
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(RequestLineIs(f.body, "http://updates.test", "/__echo")) << f.body;
  EXPECT_NE(f.body.find(header), std::string::npos) << f.body;
}

TEST_F(Http, VerifiesCertificatesAndHostNames) {
  const std::string port = std::to_string(test_server::TlsPort());
  Fetched f = Fetch("https://localhost:" + port + "/http/payload.bin");
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.body == Payload());

  f = Fetch("https://localhost:" + std::to_string(test_server::UntrustedTlsPort()) + "/__echo");
  EXPECT_NE(f.error, "");
  EXPECT_EQ(f.body, "");

  // An address that the certificate does not name.
  f = Fetch("https://127.0.0.1:" + port + "/__echo");
  EXPECT_NE(f.error, "");
  EXPECT_EQ(f.body, "");

  // A redirect from HTTPS to HTTP is followed all the same.
  f = Fetch("https://localhost:" + port + "/x?location=" + test_server::Url("/http/payload.bin"));
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.body == Payload());
}

// The stall bound of these tests; the server's pauses are ten times longer or
// shorter.
constexpr std::chrono::milliseconds kStallBound{2000};

TEST_F(Http, StallFailsAfterTheBound) {
  platform::http::Options options;
  options.stall_bound = kStallBound;
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(test_server::Url("/http/payload.bin?stall=20&after=70000"), options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(f.error.find("no data from the server for 2 s"), std::string::npos) << f.error;
  EXPECT_LT(took, 10 * kStallBound);  // long before the server would have gone on
  // A pause shorter than the bound is waited out.
  f = Fetch(test_server::Url("/http/payload.bin?stall=0.2&after=70000&mode=chunked"), options);
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.body == Payload());
}

TEST_F(Http, ServerThatNeverAnswers) {
  platform::http::Options options;
  options.stall_bound = kStallBound;
  const std::string port = std::to_string(test_server::SilentPort());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "https://localhost:" + port + "/"}) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = Fetch(url, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(f.error, "") << url;
    if (url.rfind("http:", 0) == 0) {
      EXPECT_NE(f.error.find("no data from the server for 2 s"), std::string::npos) << f.error;
    }
    EXPECT_LT(took, 10 * kStallBound) << url;
  }
}

TEST_F(Http, RequestsThatCannotBeMade) {
  for (const char* url : {"", "pkg.zip", "/update/pkg.zip", "ftp://127.0.0.1/pkg.zip", "http://127.0.0.1:9/refused",
                          "http://no-such-host.invalid/"}) {
    const Fetched f = Fetch(url);
    EXPECT_NE(f.error, "") << url;
    EXPECT_EQ(f.error.rfind("get ", 0), 0u) << f.error;
  }
}

// The loopback address of `path`, with a login in it.
std::string UrlWithLogin(const std::string& path) {
  const std::string url = test_server::Url(path);
  return url.substr(0, 7) + "user:secret@" + url.substr(7);
}

TEST_F(Http, NoTextShowsTheAddressesPassword) {
  struct Case {
    const char* name;
    std::string url;
    const char* proxy;  // HTTP_PROXY, or nullptr
    const char* detail;
  };
  const Case cases[] = {
      {"refused connection", "http://user:secret@127.0.0.1:9/p.zip", nullptr, "get http://user:xxxxx@127.0.0.1:9/p.zip: "},
      {"unusable address", "http://user:secret@h:8x/p.zip", nullptr, "invalid port"},
      {"ten redirects", UrlWithLogin("/http/payload.bin?redirect=10"), nullptr, "stopped after 10 redirects"},
      {"redirect to an unusable address", UrlWithLogin("/x?location=" + QueryValue("http://user:secret@h:8x/")),
       nullptr, "redirect to parse address \"http://user:xxxxx@h:8x/\""},
      {"body that ends early", UrlWithLogin("/http/payload.bin?short=100000"), nullptr, "the body ended after"},
      {"unusable proxy", "http://user:secret@packages.test/p.zip", "user:pa://ss@proxy:3128",
       "proxy user:xxxxx@proxy:3128: only http:// proxies are supported"},
  };
  for (const Case& c : cases) {
    test_server::ClearProxyEnv();
    if (c.proxy != nullptr) test_server::SetEnv("HTTP_PROXY", c.proxy);
    const Fetched f = Fetch(c.url);
    EXPECT_NE(f.error.find(c.detail), std::string::npos) << c.name << ": " << f.error;
    EXPECT_NE(f.error.find("user:xxxxx@"), std::string::npos) << c.name << ": " << f.error;
    EXPECT_EQ(f.error.find("secret"), std::string::npos) << c.name << ": " << f.error;
    EXPECT_EQ(f.error.find("pa://ss"), std::string::npos) << c.name << ": " << f.error;
  }
}

// The download, into a fresh temporary folder per test.
class Download : public Http {
 protected:
  void SetUp() override {
    Http::SetUp();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    temp_ = test_support::FreshFolder(std::string("download-") + info->name());
    manager_.DownloadDirectory = temp_;
    folder_ = temp_ + "\\Harrowmere";
  }

  std::string Message(const updater::VersionInfo& info) {
    try {
      manager_.DownloadUpdate(info);
    } catch (const platform::Failure& failure) {
      return failure.what();
    }
    return "";
  }

  std::string temp_;
  std::string folder_;
  updater::UpdateManager manager_;
};

TEST_F(Download, WritesTheArchive) {
  const std::string path = manager_.DownloadUpdate({test_server::Url("/http/payload.bin?mode=chunked"), "4.0.0"});
  EXPECT_EQ(path, folder_ + "\\version4.0.0.zip");
  EXPECT_TRUE(test_support::ReadFile(path) == Payload());
  EXPECT_FALSE(test_support::FileExists(path + ".part"));

  // Again into the existing folder: the archive is replaced by a shorter one.
  manager_.DownloadUpdate({test_server::Url("/x?body=short"), "4.0.0"});
  EXPECT_EQ(test_support::ReadFile(path), "short");

  // An error page is an archive like any other.
  manager_.DownloadUpdate({test_server::Url("/missing.zip"), "4.0.1"});
  EXPECT_EQ(test_support::ReadFile(folder_ + "\\version4.0.1.zip"), "404 page not found\n");
}

TEST_F(Download, FailedFetchTouchesNothing) {
  struct Case {
    std::string url;
    const char* detail;
  };
  const Case cases[] = {
      {"", "empty address"},
      {"version4.0.0.zip", "no scheme"},
      {"/update/version4.0.0.zip", "no scheme"},
      {"ftp://127.0.0.1/version4.0.0.zip", "unsupported protocol scheme"},
      {test_server::Url("/http/payload.bin?redirect=10"), "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    const std::string message = Message({c.url, "4.0.0"});
    EXPECT_EQ(message.rfind("download read error: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    EXPECT_FALSE(test_support::FileExists(folder_)) << c.url;
  }
}

TEST_F(Download, BodyThatEndsEarly) {
  test_support::MakeFolders(folder_);
  const std::string path = folder_ + "\\version4.0.0.zip";
  test_support::WriteFile(path, "earlier archive");
  for (const char* query : {"?short=100000", "?short=100000&mode=chunked"}) {
    if (std::string(query).find("chunked") != std::string::npos && WineTruncatesChunks()) continue;
    const std::string message = Message({test_server::Url(std::string("/http/payload.bin") + query), "4.0.0"});
    EXPECT_EQ(message.rfind("download read error: ", 0), 0u) << query << ": " << message;
    EXPECT_EQ(test_support::ReadFile(path), "earlier archive") << query;
    EXPECT_FALSE(test_support::FileExists(path + ".part")) << query;
  }
  // Without framing the server's close ends the body: a short archive, returned.
  EXPECT_EQ(Message({test_server::Url("/http/payload.bin?short=100000&mode=unframed"), "4.0.0"}), "");
  EXPECT_TRUE(test_support::ReadFile(path) == Payload().substr(0, 100000));
}

TEST_F(Download, RenameOfTheFinishedDownloadFails) {
  test_support::MakeFolders(folder_);
  const std::string path = folder_ + "\\version4.0.0.zip";
  test_support::WriteFile(path, "earlier archive");
  std::string message;
  {
    // Held open without delete sharing, the old archive cannot be replaced.
    scratch::Held held(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    message = Message({test_server::Url("/http/payload.bin"), "4.0.0"});
  }
  EXPECT_EQ(message.rfind("download: file creation err: rename ", 0), 0u) << message;
  EXPECT_EQ(test_support::ReadFile(path), "earlier archive");
  EXPECT_FALSE(test_support::FileExists(path + ".part"));
}

// The SHA-256 of `data` in lower-case hexadecimal.
std::string Sha256Of(const std::string& data) {
  auto [sha256, error] = platform::digest::StartSha256();
  EXPECT_FALSE(error || sha256.Add(data.data(), data.size()));
  return sha256.Finish().first;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

TEST_F(Download, ArchiveOnlyWithTheDigestThatTheManifestGives) {
  const std::string payload = Sha256Of(Payload());
  // Of the body as decoded and written, whatever its framing; in any letter case.
  for (const char* query : {"?mode=chunked", "?gzip=1", "?gzip=1&mode=unframed"}) {
    const std::string path = manager_.DownloadUpdate(
        {test_server::Url(std::string("/http/payload.bin") + query), "4.0.0", Upper(payload)});
    EXPECT_TRUE(test_support::ReadFile(path) == Payload()) << query;
  }
  // The short body's digest, which differs from the payload's.
  const std::string got = "f9b0078b5df596d2ea19010c001bbd009e651de2c57e8fb7e355f31eb9d3f739";
  ASSERT_EQ(Sha256Of("short"), got);
  const std::string path = folder_ + "\\version4.0.1.zip";
  EXPECT_EQ(Message({test_server::Url("/x?body=short"), "4.0.1", Upper(payload)}),
            "download: package SHA-256 " + got + " differs from the manifest's " + Upper(payload));
  EXPECT_FALSE(test_support::FileExists(path));
  EXPECT_FALSE(test_support::FileExists(path + ".part"));
  // The line names a status other than 2xx that the body came with, and only such a one.
  EXPECT_EQ(Message({test_server::Url("/x?body=short&status=404"), "4.0.1", Upper(payload)}),
            "download: package SHA-256 " + got + " differs from the manifest's " + Upper(payload) +
                " (the server answered 404 Not Found)");
  EXPECT_EQ(Message({test_server::Url("/x?body=short&status=203"), "4.0.1", Upper(payload)}),
            "download: package SHA-256 " + got + " differs from the manifest's " + Upper(payload));
  // An earlier archive of that name stays as it was, also when the body ends
  // early (whose partial file stays for the next pass, which resumes it).
  test_support::WriteFile(path, "earlier archive");
  for (const char* query : {"", "?short=100000"}) {
    const std::string message = Message({test_server::Url(std::string("/http/payload.bin") + query), "4.0.1", got});
    EXPECT_EQ(message.rfind(*query ? "download read error: " : "download: package SHA-256 ", 0), 0u) << message;
    EXPECT_EQ(test_support::ReadFile(path), "earlier archive") << query;
    EXPECT_EQ(test_support::FileExists(path + ".part"), *query != '\0') << query;
  }
}

TEST_F(Download, MissingTemporaryFolder) {
  manager_.DownloadDirectory = temp_ + "\\missing";
  const std::string message = Message({test_server::Url("/http/payload.bin"), "4.0.0"});
  EXPECT_EQ(message.rfind("download: file creation err: ", 0), 0u) << message;
  EXPECT_FALSE(test_support::FileExists(temp_ + "\\missing"));
}

TEST_F(Download, ThroughTheProxy) {
  test_server::SetEnv("HTTP_PROXY", test_server::Proxy());
  std::string path = manager_.DownloadUpdate({"http://packages.test/http/payload.bin", "4.0.0"});
  EXPECT_TRUE(test_support::ReadFile(path) == Payload());
  path = manager_.DownloadUpdate(
      {"https://secure.test:" + std::to_string(test_server::TlsPort()) + "/http/payload.bin?gzip=1", "4.0.1"});
  EXPECT_TRUE(test_support::ReadFile(path) == Payload());
}

TEST_F(Download, ThroughAProxyThatAsksForALogin) {
  test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy(test_server::kProxyLogin));
  std::string path = manager_.DownloadUpdate({"http://packages.test/http/payload.bin", "4.0.0"});
  EXPECT_TRUE(test_support::ReadFile(path) == Payload());
  if (!WineTunnelsWithoutLogin()) {
    path = manager_.DownloadUpdate(
        {"https://secure.test:" + std::to_string(test_server::TlsPort()) + "/http/payload.bin?gzip=1", "4.0.1"});
    EXPECT_TRUE(test_support::ReadFile(path) == Payload());
  }
  // Without the login the proxy's page is the archive, as any error page.
  test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy("updater:wrong"));
  path = manager_.DownloadUpdate({"http://packages.test/http/payload.bin", "4.0.2"});
  EXPECT_EQ(test_support::ReadFile(path), test_server::kProxyDenied);
}

TEST_F(Http, StringResponse) {
  auto [body, error] = updater::getStringResponse(test_server::Url("/http/payload.bin?gzip=1"));
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(body == Payload());
  std::tie(body, error) = updater::getStringResponse(test_server::Url("/http/payload.bin?short=100000"));
  EXPECT_TRUE(error);
  EXPECT_TRUE(body == Payload().substr(0, 100000)) << body.size();
  std::tie(body, error) = updater::getStringResponse("http://127.0.0.1:9/");
  EXPECT_TRUE(error);
  EXPECT_EQ(body, "");
}

// The Range header of each request for `path` since the last look ("-" for none).
std::vector<std::string> Ranges(const std::string& path) {
  const std::string body = Fetch(test_server::Url("/__ranges?of=" + path)).body;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The bytes that single range requests asked for; -1 for a request without a
// Range or with several ranges.
long long RangeBytes(const std::vector<std::string>& ranges) {
  long long total = 0;
  for (const std::string& range : ranges) {
    unsigned long long first = 0, last = 0;
    char rest = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &rest) != 2) return -1;
    total += static_cast<long long>(last - first + 1);
  }
  return total;
}

std::string Random(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// The chunk index of `package`, as the release tool writes it.
std::string IndexOf(const std::string& package) {
  platform::chunks::Index index;
  index.package_length = package.size();
  auto take = [&](const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    platform::chunks::Chunk chunk;
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(size);
    chunk.sha256 = platform::digest::Sha256Of(bytes, size).first;
    index.chunks.push_back(chunk);
  };
  platform::chunks::Cutter cutter;
  cutter.Add(package.data(), package.size(), take);
  cutter.Finish(take);
  return platform::chunks::WriteIndex(index);
}

TEST_F(Download, ResumesAnInterruptedDownloadByItsValidator) {
  const struct {
    const char* name;
    const char* validators;  // of the server's answers
    bool resumes;
  } cases[] = {
      {"etag", "", true},
      {"last-modified", "etag=none", true},
      {"weak etag alone", "etag=weak&lastmod=none", false},
  };
  const std::string sha256 = Sha256Of(Payload());
  for (const auto& c : cases) {
    std::string path = std::string("resume/") + c.name + "/p.bin";
    for (char& ch : path) ch = ch == ' ' ? '-' : ch;
    test_server::Serve(path, Payload());
    test_server::Serve(path + ".params", std::string("short=100000&") + c.validators);
    const updater::VersionInfo info{test_server::Url("/" + path), "4.0.1", sha256};
    const std::string archive = folder_ + "\\version4.0.1.zip";
    EXPECT_EQ(Message(info).rfind("download read error: ", 0), 0u) << c.name;
    EXPECT_EQ(test_support::FileExists(archive + ".part"), c.resumes) << c.name;
    test_server::Serve(path + ".params", c.validators);
    EXPECT_EQ(Message(info), "") << c.name;
    EXPECT_TRUE(test_support::ReadFile(archive) == Payload()) << c.name;
    EXPECT_FALSE(test_support::FileExists(archive + ".part")) << c.name;
    const std::vector<std::string> expected = {"-", c.resumes ? "bytes=100000-" : "-"};
    EXPECT_EQ(Ranges("/" + path), expected) << c.name;
  }
  // Without the package's digest nothing is kept to resume.
  test_server::Serve("resume/plain/p.bin", Payload());
  EXPECT_NE(Message({test_server::Url("/resume/plain/p.bin?short=100000"), "4.0.2"}), "");
  EXPECT_FALSE(test_support::FileExists(folder_ + "\\version4.0.2.zip.part"));
}

TEST_F(Download, ResumeThatCannotGoOnFetchesTheWholePackage) {
  const std::string sha256 = Sha256Of(Payload());
  const std::string archive = folder_ + "\\version4.0.1.zip";
  // Each case starts from a download cut at 100000 bytes.
  const struct {
    const char* name;
    std::string then;  // the package's query for the second pass
    std::vector<std::string> requests;
    std::string digest;  // of the second pass's manifest
  } cases[] = {
      {"another validator on the server", "etagsalt=2", {"bytes=100000-"}, sha256},
      {"a server that ignores ranges", "ranges=ignore", {"bytes=100000-"}, sha256},
      {"a wrong Content-Range", "ranges=shift", {"bytes=100000-", "-"}, sha256},
      {"partial bytes that are not the package's", "garbled part", {"bytes=100000-", "-"}, sha256},
      {"another package's partial file", "other digest", {"-"}, ""},
  };
  const std::string changed = Random(200000, 5);
  for (const auto& c : cases) {
    std::string path = std::string("resume-refused/") + c.name + "/p.bin";
    for (char& ch : path) ch = ch == ' ' ? '-' : ch;
    test_server::Serve(path, Payload());
    test_server::Serve(path + ".params", "short=100000");
    EXPECT_NE(Message({test_server::Url("/" + path), "4.0.1", sha256}), "") << c.name;
    ASSERT_TRUE(test_support::FileExists(archive + ".part")) << c.name;
    std::string params = c.then.find('=') != std::string::npos ? c.then : "";
    test_server::Serve(path + ".params", params);
    std::string want = Payload();
    std::string digest = c.digest;
    if (c.then == "other digest") {
      want = changed;
      test_server::Serve(path, changed);
      digest = Sha256Of(changed);
    }
    if (c.then == "garbled part") test_support::WriteFile(archive + ".part", Random(100000, 9));
    Ranges("/" + path);
    EXPECT_EQ(Message({test_server::Url("/" + path), "4.0.1", digest}), "") << c.name;
    EXPECT_TRUE(test_support::ReadFile(archive) == want) << c.name;
    EXPECT_EQ(Ranges("/" + path), c.requests) << c.name;
    EXPECT_FALSE(test_support::FileExists(archive + ".part")) << c.name;
  }
}

// A package, an older version of it as the seed, and the new one's index.
class DownloadWithIndex : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    manager_.Version = "4.0.0";
    old_ = Random(3 << 20, 21);
    package_ = old_;
    package_.replace(1500000, 64, std::string(64, 'x'));  // 64 bytes changed in place
    package_.insert(2500000, Random(100000, 22));          // and 100 KB inserted
    index_ = IndexOf(package_);
    test_support::MakeFolders(folder_);
    test_support::WriteFile(updater::SeedPath(temp_, "4.0.0"), old_);
  }

  // Serves the package and `index` under a folder of the test's own.
  updater::VersionInfo Publish(const std::string& name, const std::string& index, const std::string& query = "") {
    base_ = std::string("indexed/") + name;
    for (char& ch : base_) ch = ch == ' ' ? '-' : ch;
    test_server::Serve(base_ + "/p.zip", package_);
    test_server::Serve(base_ + "/p.zip.chunks", index);
    Ranges("/" + base_ + "/p.zip");
    return {test_server::Url("/" + base_ + "/p.zip" + query), "4.0.1", Sha256Of(package_),
            test_server::Url("/" + base_ + "/p.zip.chunks"), Sha256Of(index)};
  }

  std::vector<std::string> PackageRequests() { return Ranges("/" + base_ + "/p.zip"); }

  std::string Archive() { return test_support::ReadFile(folder_ + "\\version4.0.1.zip"); }

  std::string old_, package_, index_, base_;
};

TEST_F(DownloadWithIndex, FetchesOnlyTheChunksThatTheSeedLacks) {
  const updater::VersionInfo info = Publish("edit", index_);
  EXPECT_EQ(Message(info), "");
  EXPECT_TRUE(Archive() == package_);
  const long long fetched = RangeBytes(PackageRequests());
  EXPECT_GT(fetched, 100000);
  EXPECT_LE(fetched, 100000 + 4 * static_cast<long long>(platform::chunks::kIndexLimits.max));
  // The seed is only read.
  EXPECT_TRUE(test_support::ReadFile(updater::SeedPath(temp_, "4.0.0")) == old_);

  // Without a seed, every chunk comes by range requests of at most the bound.
  DeleteFileA(updater::SeedPath(temp_, "4.0.0").c_str());
  EXPECT_EQ(Message(Publish("no seed", index_)), "");
  EXPECT_TRUE(Archive() == package_);
  const std::vector<std::string> requests = PackageRequests();
  EXPECT_EQ(RangeBytes(requests), static_cast<long long>(package_.size()));
  EXPECT_GE(requests.size(), package_.size() / updater::kMaxRangeBytes);
  EXPECT_LE(requests.size(), package_.size() / updater::kMaxRangeBytes + 2);
}

TEST_F(DownloadWithIndex, AnIndexThatCannotServeMeansTheWholePackage) {
  auto entry = [](std::string index, std::size_t chunk, std::size_t field_at, std::uint64_t value, int n) {
    for (int i = 0; i < n; ++i) index[40 + 44 * chunk + field_at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return index;
  };
  std::string ten_million = index_;
  for (int i = 0; i < 8; ++i) ten_million[32 + i] = static_cast<char>((10000000ull >> (8 * i)) & 0xFF);
  const struct {
    const char* name;
    std::string index;
    std::string query;
    bool bad_digest = false;
  } cases[] = {
      {"digest differs from the manifest's", index_, "", true},
      {"chunks that overlap", entry(index_, 1, 0, 1, 8), ""},
      {"a gap", entry(index_, 1, 0, 100000, 8), ""},
      {"past the package's end", entry(index_, 0, 8, 250000, 4), ""},
      {"ten million chunks", ten_million, ""},
      {"larger than the bound", Random(updater::kMaxIndexBytes + 1, 3), ""},
      {"a range answered with 200", index_, "?ranges=ignore"},
      {"a wrong Content-Range", index_, "?ranges=shift"},
      {"wrong bytes in a range", index_, "?ranges=garble"},
  };
  for (const auto& c : cases) {
    updater::VersionInfo info = Publish(c.name, c.index, c.query);
    if (c.bad_digest) info.ChunksSha256 = Sha256Of("another index");
    EXPECT_EQ(Message(info), "") << c.name;
    EXPECT_TRUE(Archive() == package_) << c.name;
    const std::vector<std::string> requests = PackageRequests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests.back(), "-") << c.name;  // the whole package, last
    EXPECT_LE(requests.size(), 2u) << c.name;
  }
}

TEST_F(DownloadWithIndex, SeedOrPartialFileOfOtherBytesOnlyCostsMore) {
  // Random's bytes from other seeds are the same stream shifted, so they may
  // hold chunks of the package; inverted, they hold none.
  auto foreign = [](std::string bytes) {
    for (char& ch : bytes) ch = static_cast<char>(~ch);
    return bytes;
  };
  const struct {
    const char* name;
    std::string seed, part;
  } cases[] = {
      {"seed of garbage", foreign(Random(1 << 20, 77)), ""},
      {"partial file of another package", "", Random(2 << 20, 78)},
  };
  for (const auto& c : cases) {
    DeleteFileA(updater::SeedPath(temp_, "4.0.0").c_str());
    if (!c.seed.empty()) test_support::WriteFile(updater::SeedPath(temp_, "4.0.0"), c.seed);
    if (!c.part.empty()) test_support::WriteFile(folder_ + "\\version4.0.1.zip.part", c.part);
    EXPECT_EQ(Message(Publish(c.name, index_)), "") << c.name;
    EXPECT_TRUE(Archive() == package_) << c.name;
    EXPECT_EQ(RangeBytes(PackageRequests()), static_cast<long long>(package_.size())) << c.name;
  }
}

TEST_F(DownloadWithIndex, AConnectionClosedInMidRangeIsResumedByTheNextPass) {
  DeleteFileA(updater::SeedPath(temp_, "4.0.0").c_str());
  const std::string part = folder_ + "\\version4.0.1.zip.part";
  // The first range's answer ends after 1.5 MB: the pass fails, and the
  // partial file holds the chunks proved until then.
  const std::string message = Message(Publish("cut", index_, "?short=1500000"));
  EXPECT_EQ(message.rfind("download read error: ", 0), 0u) << message;
  EXPECT_FALSE(test_support::FileExists(folder_ + "\\version4.0.1.zip"));
  const std::string kept = test_support::ReadFile(part);
  EXPECT_GT(kept.size(), 1500000 - platform::chunks::kIndexLimits.max);
  EXPECT_LE(kept.size(), 1500000u);
  EXPECT_TRUE(kept == package_.substr(0, kept.size()));

  EXPECT_EQ(Message(Publish("cut", index_)), "");
  EXPECT_TRUE(Archive() == package_);
  const std::vector<std::string> requests = PackageRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().rfind("bytes=" + std::to_string(kept.size()) + "-", 0), 0u) << requests.front();
  EXPECT_EQ(RangeBytes(requests), static_cast<long long>(package_.size() - kept.size()));
}

}  // namespace
