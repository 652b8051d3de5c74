// The bare program that the download and pass benchmarks hold the updater
// against: one WinHTTP GET with no checks, through the proxy that HTTP_PROXY
// names (when set), its body read in the updater's 64 KB pieces and dropped
// or written to a file:
//   winhttp_get.exe <url> [<file>]
// Prints "seconds=<the seconds from the session's opening to the body's end>".
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "winhttp_get: %s failed: %lu\n", what, GetLastError());
  return 1;
}

// "http://host:port/" or "host:port" as WinHTTP names a proxy, or "".
std::wstring ProxyFromEnvironment() {
  wchar_t value[512];
  const DWORD n = GetEnvironmentVariableW(L"HTTP_PROXY", value, 512);
  if (n == 0 || n >= 512) return L"";
  std::wstring proxy(value, n);
  if (proxy.rfind(L"http://", 0) == 0) proxy.erase(0, 7);
  while (!proxy.empty() && proxy.back() == L'/') proxy.pop_back();
  return proxy;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: winhttp_get.exe <url> [<file>]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::wstring proxy = ProxyFromEnvironment();
  HINTERNET session = proxy.empty() ? WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                  WINHTTP_NO_PROXY_BYPASS, 0)
                                    : WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return Fail("WinHttpOpen");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[2048];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(argv[1], 0, 0, &parts)) return Fail("WinHttpCrackUrl");
  HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
  if (connection == nullptr) return Fail("WinHttpConnect");
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (request == nullptr) return Fail("WinHttpOpenRequest");
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return Fail("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(request, nullptr)) return Fail("WinHttpReceiveResponse");
  HANDLE file = INVALID_HANDLE_VALUE;
  if (argc == 3) {
    file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileW");
  }
  std::vector<char> chunk(64 * 1024);
  unsigned long long total = 0;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return Fail("WinHttpReadData");
    if (got == 0) break;
    total += got;
    DWORD wrote = 0;
    if (file != INVALID_HANDLE_VALUE && (!WriteFile(file, chunk.data(), got, &wrote, nullptr) || wrote != got)) {
      return Fail("WriteFile");
    }
  }
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) return Fail("CloseHandle");
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("seconds=%.3f bytes=%llu\n", seconds, total);
  return 0;
}
