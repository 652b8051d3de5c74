// The loopback test server (tests/support/test_server.py) as the tests under
// wine see it. The ctest fixture `test_server` starts it in
// build/<preset>/test-server before the tests that require it.
#pragma once

#include <windows.h>

#include <string>

#include "test_config.h"
#include "windows_test_support.h"

namespace test_server {

inline std::string StateFile(const std::string& name) {
  return test_support::WindowsPath(std::string(test_config::kBuildDir) + "/test-server/" + name);
}

inline int ReadPort(const char* name) { return std::stoi(test_support::ReadFile(StateFile(name))); }

inline int Port() { return ReadPort("port"); }
inline int TlsPort() { return ReadPort("tls_port"); }
inline int UntrustedTlsPort() { return ReadPort("tls_untrusted_port"); }
inline int SilentPort() { return ReadPort("silent_port"); }

// http://127.0.0.1:<port> + path, reached directly.
inline std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

// The value for HTTP_PROXY that makes the server the proxy.
inline std::string Proxy() { return "http://127.0.0.1:" + std::to_string(Port()); }

// The port that, as a proxy, asks for a login (updater, s3cr:t@pw).
inline int AuthProxyPort() { return ReadPort("auth_proxy_port"); }

// That login as the user information of a proxy address, percent-encoded.
inline const char* const kProxyLogin = "upd%61ter:s3cr%3At%40pw";

// What that port answers a proxy request without the login (status 407).
inline const char* const kProxyDenied = "407 proxy login required\n";

// The value for HTTP_PROXY that makes the server a proxy that asks for a
// login, with `userinfo` ("" for none) in its address.
inline std::string AuthProxy(const std::string& userinfo) {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" +
         std::to_string(AuthProxyPort());
}

// Writes www/<relative> (made with its folders), which the server then
// serves under /<relative>. The file is written beside and moved into place,
// so that a test in another process never fetches it half-written.
inline void Serve(const std::string& relative, const std::string& bytes) {
  std::string path = StateFile("www/" + relative);
  test_support::MakeFolders(path.substr(0, path.rfind('\\')));
  const std::string part = path + "." + std::to_string(GetCurrentProcessId()) + ".part";
  test_support::WriteFile(part, bytes);
  const std::wstring from(part.begin(), part.end()), to(path.begin(), path.end());
  MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Sets (or, with an empty value, removes) a variable of this process's
// environment, which child processes inherit.
inline void SetEnv(const char* name, const std::string& value) {
  const std::wstring wide_name(name, name + strlen(name));
  std::wstring wide_value(value.begin(), value.end());
  SetEnvironmentVariableW(wide_name.c_str(), value.empty() ? nullptr : wide_value.c_str());
}

// Clears every variable that chooses a proxy.
inline void ClearProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    SetEnv(name, "");
  }
}

}  // namespace test_server
