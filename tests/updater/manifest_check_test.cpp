// The manifest check, run in a probe program whose manifest lies at
// http://updates.test/update/manifest-check/harrowmere/autoupdate_package.json
// and is reached through the test server as proxy.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/cmdline.h"
#include "test_server.h"
#include "windows_test_support.h"

namespace {

// Relative to the test server; the probe requests it under the updates.test host through the
// proxy.
const char* kManifest = "update/manifest-check/harrowmere/autoupdate_package.json";

// What one run of the manifest probe produced; `log` is empty when the probe left no log file.
struct Outcome {
  std::uint32_t exit_code;
  std::string out;
  std::string err;
  std::string log;
};

// Serves `body` as the manifest (with `params` for the server, see
// test_server.py) and runs one manifest check.
Outcome Check(const std::string& body, const std::string& params = "") {
  // The ".params" file next to the manifest tells the server how to send it: status, chunking,
  // gzip, redirects and so on.
  test_server::Serve(kManifest, body);
  test_server::Serve(std::string(kManifest) + ".params", params);
  // A fresh folder per check, so a log left by an earlier case cannot be mistaken for this one's.
  const std::string log = test_support::FreshFolder("manifest-check") + "\\log.txt";
  const std::string exe = test_support::BuildPath("bin\\manifest_probe.exe");
  const test_support::RunResult r = test_support::Run(exe, platform::cmdline::Compose(exe, {log}));
  return {r.exit_code, r.out, r.err, test_support::FileExists(log) ? test_support::ReadFile(log) : ""};
}

class ManifestCheck : public ::testing::Test {
 protected:
  // The environment is cleared of other proxy settings first, so only HTTP_PROXY steers the
  // probe's request to the test server.
  void SetUp() override {
    test_server::ClearProxyEnv();
    test_server::SetEnv("HTTP_PROXY", test_server::Proxy());
  }
};

// The body is decoded whatever status comes with it; keys match in any letter case, unknown keys
// are skipped, and missing fields print empty.
TEST_F(ManifestCheck, UsedWhateverItsStatus) {
  struct Case {
    const char* name;
    std::string body;
    std::string params;
    std::string out;
  };
  const std::string full =
      R"({"Name":"Harrowmere","Version":"4.0.0","ManifestUrl":"x","Packages":{"Mac":{"Url":"m"},"Win":{"Url":"http://h/w.zip"}}})";
  // The repeated-Version case gives "2": a later null does not overwrite the earlier value.
  const Case cases[] = {
      {"exact names", full, "", "version=4.0.0\nurl=http://h/w.zip\n"},
      {"served with 404", full, "status=404", "version=4.0.0\nurl=http://h/w.zip\n"},
      {"served with 500, chunked and gzipped", full, "status=500&mode=chunked&gzip=1",
       "version=4.0.0\nurl=http://h/w.zip\n"},
      {"after 9 redirects", full, "redirect=9", "version=4.0.0\nurl=http://h/w.zip\n"},
      {"other letter cases", R"({"version":"4.0.0","PACKAGES":{"wIN":{"uRl":"http://h/w.zip"}}})", "",
       "version=4.0.0\nurl=http://h/w.zip\n"},
      {"extra keys", R"({"Size":1,"Packages":{"Win":{"Url":"u","Sha1":"ab"},"Linux":{}},"Version":"4"})", "",
       "version=4\nurl=u\n"},
      {"package digest, not yet judged", R"({"Version":"4","Packages":{"Win":{"Url":"u","sha256":"ab"}}})", "",
       "version=4\nurl=u\nsha256=ab\n"},
      {"null", "null", "", "version=\nurl=\n"},
      {"empty object", "{}", "", "version=\nurl=\n"},
      {"repeated Version, then null", R"({"Version":"1","Version":"2","Version":null})", "", "version=2\nurl=\n"},
  };
  // A digest is printed only when the package has one, so most expected outputs have two lines.
  for (const Case& c : cases) {
    const Outcome o = Check(c.body, c.params);
    EXPECT_EQ(o.exit_code, 0u) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.log, "") << c.name;
  }
}

// A body that is no manifest ends the probe with status 1 and writes one log line, while both
// output streams stay empty.
TEST_F(ManifestCheck, RejectedManifestEndsTheProcess) {
  struct Case {
    const char* name;
    std::string body;
    const char* message_part;
    std::string params = "";
  };
  const Case cases[] = {
      {"HTML page", "<html><body>502 Bad Gateway %s%n</body></html>", "syntax error"},
      {"empty body", "", "unexpected end of input"},
      {"empty body sent as gzip", "", "unexpected end of input", "coding=gzip"},
      {"empty body sent as gzip, chunked", "", "unexpected end of input", "coding=gzip&mode=chunked"},
      {"byte-order mark", "\xEF\xBB\xBF{\"Version\":\"4.0.0\"}", "byte-order mark"},
      {"text after the object", R"({"Version":"4.0.0"} x)", "syntax error"},
      {"Version a number", R"({"Version":4,"Packages":{"Win":{"Url":"http://h/w.zip"}}})", "Version"},
      {"Packages a string", R"({"Version":"4.0.0","Packages":"http://h/w.zip"})", "Packages"},
      // The status that the body came with ends the line when it is no 2xx.
      {"HTML page served with 502", "<html>Bad Gateway</html>", "syntax error", "status=502"},
  };
  for (const Case& c : cases) {
    const Outcome o = Check(c.body, c.params);
    EXPECT_EQ(o.exit_code, 1u) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    // One line: the 20-byte prefix, the decoder's message, LF.
    ASSERT_GT(o.log.size(), 21u) << c.name;
    // The first LF is the last byte, so the message took exactly one line.
    EXPECT_EQ(o.log.find('\n'), o.log.size() - 1) << c.name << ": " << o.log;
    EXPECT_EQ(o.log.substr(20, 10), "manifest: ") << o.log;
    EXPECT_NE(o.log.find(c.message_part), std::string::npos) << c.name << ": " << o.log;
    // Only the case served with 502 expects the status note at the end of the line.
    const std::string answered =
        c.params.find("status=502") == std::string::npos ? "" : " (the server answered 502 Bad Gateway)";
    // Without a note this reduces to the log ending in LF: rfind("\n") is size - 1, so the
    // difference is 1 = 0 + 1.
    EXPECT_EQ(o.log.size() - o.log.rfind(answered + "\n"), answered.size() + 1) << c.name << ": " << o.log;
    if (answered.empty()) {
      EXPECT_EQ(o.log.find("the server answered"), std::string::npos) << o.log;
    }
  }
}

// The proxy demands a login; the right user info in HTTP_PROXY lets the manifest through.
TEST_F(ManifestCheck, ThroughAProxyThatAsksForALogin) {
  const std::string full = R"({"Version":"4.0.0","Packages":{"Win":{"Url":"http://h/w.zip"}}})";
  test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy(test_server::kProxyLogin));
  Outcome o = Check(full);
  EXPECT_EQ(o.exit_code, 0u);
  EXPECT_EQ(o.out, "version=4.0.0\nurl=http://h/w.zip\n");
  EXPECT_EQ(o.log, "");
  // Without the login the answer is the proxy's page, which is no manifest.
  for (const char* userinfo : {"updater:wrong", ""}) {
    test_server::SetEnv("HTTP_PROXY", test_server::AuthProxy(userinfo));
    o = Check(full);
    EXPECT_EQ(o.exit_code, 1u) << userinfo;
    EXPECT_EQ(o.out, "") << userinfo;
    EXPECT_NE(o.log.find("manifest: "), std::string::npos) << userinfo << ": " << o.log;
  }
}

// The text of the log file(s) that the updater wrote into `dir`.
std::string LogsIn(const std::string& dir) {
  // Concatenates every log_*.txt in `dir`, in the order the search returns them; no match gives an
  // empty string.
  std::string text;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\log_*.txt").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return text;
  do {
    text += test_support::ReadFile(dir + "\\" + found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return text;
}

// The password appears percent-encoded in HTTP_PROXY, and each message shows "xxxxx" in its place
// even when the address is refused.
TEST_F(ManifestCheck, NoTextHoldsTheProxyPassword) {
  // The updater itself, whose pass handler logs the failed manifest check.
  const std::string at = "@127.0.0.1:" + std::to_string(test_server::Port());
  struct Case {
    std::string proxy;
    std::string shown;
  };
  // The cases are an unsupported socks5 scheme, trailing text after the port, and a bad percent
  // escape in the password.
  const Case cases[] = {
      {"socks5://updater:s3cr%3At%40pw" + at,
       "proxy socks5://updater:xxxxx" + at + ": only http:// proxies are supported"},
      {"http://updater:s3cr%3At%40pw" + at + "x", "proxy http://updater:xxxxx" + at + "x: invalid proxy address"},
      {"http://updater:s3cr%zz" + at, "proxy http://updater:xxxxx" + at + ": invalid proxy address"},
  };
  for (const Case& c : cases) {
    // The executable is placed in a folder named like a version, as the updater expects to run
    // from one.
    const std::string dir = test_support::FreshFolder("manifest-check\\password\\4.0.0");
    const std::string exe = dir + "\\updater.exe";
    test_support::CopyFileTo(test_support::BuildPath("variants\\e2e\\updater.exe"), exe);
    test_server::SetEnv("HTTP_PROXY", c.proxy);
    const test_support::RunResult r = test_support::Run(exe, platform::cmdline::Compose(exe, {}));
    const std::string log = LogsIn(dir);
    // A failed pass still ends with status 0; the failure only shows in the log.
    EXPECT_EQ(r.exit_code, 0u) << c.proxy;
    EXPECT_NE(log.find("Panic recovered in tryUpdate : "), std::string::npos) << log;
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    // No part of the password may appear in the log or in either output stream.
    for (const std::string& text : {log, r.out, r.err}) {
      EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    }
  }
}

// Request failures are raised rather than logged: the probe prints "raised: ..." on standard
// output, exits 0 and writes no log.
TEST_F(ManifestCheck, FailedRequestIsRaised) {
  // Nine redirects were followed in the first test; ten exceed the limit.
  Outcome o = Check("{}", "redirect=10");
  EXPECT_EQ(o.exit_code, 0u);
  EXPECT_NE(o.out.find("raised: get "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("stopped after 10 redirects"), std::string::npos) << o.out;
  EXPECT_EQ(o.log, "");

  // The server breaks off the body early, so the error comes from reading, not from the request.
  o = Check("{\"Version\":\"4.0.0\"}", "short=5");
  EXPECT_EQ(o.exit_code, 0u);
  EXPECT_EQ(o.out.rfind("raised: read ", 0), 0u) << o.out;

  // Nothing is expected to answer on port 9, so the request fails and the message names the
  // manifest address.
  test_server::SetEnv("HTTP_PROXY", "http://127.0.0.1:9");
  o = Check("{}");
  EXPECT_EQ(o.exit_code, 0u);
  EXPECT_EQ(o.out.rfind("raised: get http://updates.test/update/manifest-check/harrowmere/autoupdate_package.json: ", 0),
            0u)
      << o.out;
}

}  // namespace
