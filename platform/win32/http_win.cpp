// HTTP GET over WinHTTP, loaded from the system folder at run time.
//
// WinHTTP runs with its own redirect handling and cookies switched off and
// with no proxy but the one named for each request: redirects are followed here so that the count is exact and
// every hop picks its proxy from the environment; gzip is decoded here with
// zlib, since not every WinHTTP decodes it.
#include "platform/http.h"

// clang-format off
#include "platform/win32/win32.h"
#include <winhttp.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "platform/escape.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace platform::http {
namespace {

constexpr DWORD kConnectTimeoutMs = 30000;
// Upper bound on the send and receive waits while an HTTPS request is sent, which covers the TLS
// handshake. SendOne takes the smaller of this and the caller's stall bound, so a 3 s stall bound
// stays 3 s while a 60 s one becomes 10 s until the request has gone out.
constexpr DWORD kHandshakeTimeoutMs = 10000;
// Size of both the buffer that compressed body bytes are read into before inflating and the chunk
// that ReadAll reads through, 65536 bytes.
constexpr std::size_t kInputChunk = 64 * 1024;

using OpenFn = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using ConnectFn = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD);
using OpenRequestFn = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD);
using SetOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
using SetTimeoutsFn = BOOL(WINAPI*)(HINTERNET, int, int, int, int);
using SetCredentialsFn = BOOL(WINAPI*)(HINTERNET, DWORD, DWORD, LPCWSTR, LPCWSTR, LPVOID);
using SendRequestFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR);
using ReceiveResponseFn = BOOL(WINAPI*)(HINTERNET, LPVOID);
using QueryHeadersFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD);
using ReadDataFn = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);
using CloseHandleFn = BOOL(WINAPI*)(HINTERNET);

// Entry points of winhttp.dll, resolved once by Winhttp(). Every WinHTTP call in this file goes
// through these pointers.
struct Api {
  OpenFn Open;
  ConnectFn Connect;
  OpenRequestFn OpenRequest;
  SetOptionFn SetOption;
  SetTimeoutsFn SetTimeouts;
  SetCredentialsFn SetCredentials;
  SendRequestFn SendRequest;
  ReceiveResponseFn ReceiveResponse;
  QueryHeadersFn QueryHeaders;
  ReadDataFn ReadData;
  CloseHandleFn CloseHandle;
};

// Raises a Failure when winhttp.dll or one of its functions is missing.
const Api& Winhttp() {
  // The function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe. If a lookup throws, the static counts as unbuilt, and the next call tries again.
  static const Api api = [] {
    const wchar_t* dll = L"winhttp.dll";
    return Api{
        win32::SystemFunction<OpenFn>(dll, "WinHttpOpen"),
        win32::SystemFunction<ConnectFn>(dll, "WinHttpConnect"),
        win32::SystemFunction<OpenRequestFn>(dll, "WinHttpOpenRequest"),
        win32::SystemFunction<SetOptionFn>(dll, "WinHttpSetOption"),
        win32::SystemFunction<SetTimeoutsFn>(dll, "WinHttpSetTimeouts"),
        win32::SystemFunction<SetCredentialsFn>(dll, "WinHttpSetCredentials"),
        win32::SystemFunction<SendRequestFn>(dll, "WinHttpSendRequest"),
        win32::SystemFunction<ReceiveResponseFn>(dll, "WinHttpReceiveResponse"),
        win32::SystemFunction<QueryHeadersFn>(dll, "WinHttpQueryHeaders"),
        win32::SystemFunction<ReadDataFn>(dll, "WinHttpReadData"),
        win32::SystemFunction<CloseHandleFn>(dll, "WinHttpCloseHandle"),
    };
  }();
  return api;
}

// The text of a WinHTTP error code: winhttp.dll's own message table, then
// the system's, then a few texts of ours for systems that lack both.
std::string Reason(DWORD code) {
  if (code == 10060) return "The connection timed out";  // WSAETIMEDOUT, which has no system text everywhere
  // Only codes 12000 to 12999 are looked up in winhttp.dll's table and the fixed texts below; any
  // other code goes straight to SystemMessage.
  if (code >= 12000 && code < 13000) {
    wchar_t* buffer = nullptr;
    // With FROM_HMODULE and FROM_SYSTEM together, FormatMessageW searches the module's table first
    // and then the system's. ALLOCATE_BUFFER makes it allocate the text and store its pointer in
    // buffer, which is why buffer's address is cast and passed, and why the text is freed with
    // LocalFree.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   win32::LoadSystemLibrary(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    // Text is taken only when a nonzero count and a buffer both came back; it is narrowed and
    // passed through MessageLine.
    if (n != 0 && buffer != nullptr) text = MessageLine(win32::Narrow(std::wstring_view(buffer, n)));
    if (buffer != nullptr) LocalFree(buffer);
    // When neither table has the code, the common WinHTTP codes get the fixed texts below; a code
    // in the range that is not listed still reaches SystemMessage.
    if (!text.empty()) return text;
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
      case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred (certificate or TLS handshake)";
      case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server's certificate does not chain to a trusted root";
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server's certificate names another host";
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
      case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The server's certificate is invalid";
      case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The server's certificate has been revoked";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "The secure channel could not be set up (TLS handshake failed)";
      case ERROR_WINHTTP_INVALID_URL: return "The address is invalid";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The address's scheme is not supported";
      default: break;
    }
  }
  return win32::SystemMessage(code);
}

// "op address: reason", the address as texts show it (no password).
Error AddressError(const char* op, std::string_view address, const std::string& reason) {
  return OpError(op, url::Redacted(address), reason);
}

// Builds the "op address: reason" error from a WinHTTP or system code, so callers can pass
// GetLastError() straight through.
Error Failed(const char* op, const std::string& address, DWORD code) {
  return AddressError(op, address, Reason(code));
}

// Uses whole seconds when the bound divides evenly and milliseconds otherwise: 30000 ms gives "no
// data from the server for 30 s", and 2500 ms gives "... for 2500 ms".
std::string StallText(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return "no data from the server for " + std::to_string(ms / 1000) + " s";
  return "no data from the server for " + std::to_string(ms) + " ms";
}

// Owns one HINTERNET handle (a session, connection or request) and closes it at most once. A move
// leaves the source null, and Close nulls the handle before closing it, so a second Close or the
// destructor does nothing. Move-assignment closes the replaced handle first, which SendOne relies
// on when it clears the previous hop's handles.
class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  // The destructor discards any close error; Response::Close calls Close itself so that it can
  // report one.
  ~Internet() { Close().Ignore(); }
  Internet(Internet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Internet& operator=(Internet&& o) noexcept {
    if (this != &o) {
      Close().Ignore();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  Error Close() {
    if (h_ == nullptr) return Error();
    HINTERNET h = std::exchange(h_, nullptr);
    // The handle is already null when CloseHandle fails, so the failure is reported once and the
    // close is never retried.
    if (!Winhttp().CloseHandle(h)) return win32::LastError("close", "HTTP handle");
    return Error();
  }

 private:
  HINTERNET h_ = nullptr;
};

// Lookup handed to proxy::ForRequest, and an unset variable yields an empty string. When the value
// does not fit, the API returns the size needed including the terminator, so the buffer grows to
// that and the call repeats. A successful call returns the length without the terminator, which is
// below the buffer size. Example: a 300-character value first returns 301, the buffer grows to 301
// and the second call returns 300.
std::string EnvironmentValue(const std::string& name) {
  const std::wstring wide = win32::Wide(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

// The first query has no buffer, so it fails with ERROR_INSUFFICIENT_BUFFER and sets size in
// bytes. The second call fills a buffer one character longer to make room for the terminator. Size
// then holds the bytes written without the terminator, so the resize drops it. An absent header or
// any other failure yields nullopt.
std::optional<std::wstring> Header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  Winhttp().QueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!Winhttp().QueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                              WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// A header's bytes as they came. WinHTTP widens them by the ANSI code page
// or one byte to one character, which agree wherever a byte has a character
// of its own; so characters below 0x100 are taken as bytes, and the others go
// back through the code page.
std::string HeaderBytes(std::wstring_view value) {
  std::string bytes;
  // When every character is at most 0xFF, each one becomes one byte, so L"caf\xE9" yields the four
  // bytes 63 61 66 E9.
  if (std::all_of(value.begin(), value.end(), [](wchar_t c) { return c <= 0xFF; })) {
    for (wchar_t c : value) bytes += static_cast<char>(static_cast<unsigned char>(c));
    return bytes;
  }
  const int length = static_cast<int>(value.size());
  BOOL lossy = FALSE;
  // A first call with no output buffer measures the ANSI length. WC_NO_BEST_FIT_CHARS together
  // with the lossy flag catches characters the code page cannot hold, and such a value is narrowed
  // by win32::Narrow instead.
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), length, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return win32::Narrow(value);
  bytes.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), length, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

// Compares header tokens such as "chunked" and "gzip" with each character folded by towlower;
// strings of different lengths never match.
bool EqualsAsciiFold(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return towlower(x) == towlower(y);
         });
}

// Strips only spaces and tabs, the whitespace allowed around HTTP header values. The view still
// points into the caller's string, which must outlive it.
std::wstring_view TrimWide(std::wstring_view s) {
  while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.remove_suffix(1);
  return s;
}

// WinHTTP's timeout, or the socket's own that some versions pass on.
bool IsTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == 10060 /* WSAETIMEDOUT */; }

// Only these five codes are followed; 300, 304 and any other status is returned to the caller as
// final, even when it carries a Location.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// State of one fetch: the three WinHTTP handles of the current hop, its status line, and the
// framing and inflate state that Read draws on. Get creates it, SendOne refills the handles and
// status for each hop, and PrepareBody sets the body fields once the last hop is known.
struct Response::Impl {
  Internet session;
  Internet connection;
  Internet request;
  std::string url;
  int status = 0;
  std::string reason;
  // Applied to each wait for data; on a timeout this value is reported through StallText.
  std::chrono::milliseconds stall_bound{0};
  // Set by Response::Close; after that, Read and Close refuse and header returns nothing.
  bool closed = false;

  // Framing of the raw body.
  std::optional<std::uint64_t> declared_length;
  // Raw body bytes delivered by WinHttpReadData so far, counted before any gzip decoding. At the
  // end of data it is checked against declared_length, and in GzipRead a zero here marks an empty
  // body.
  std::uint64_t received = 0;
  // Set when WinHttpReadData returns zero bytes, or up front by PrepareBody for statuses that
  // carry no body; after that RawRead reports the end without calling WinHTTP.
  bool raw_end = false;

  // gzip decoding.
  bool gzip = false;
  // True only once inflateInit2 has succeeded, so the destructor calls inflateEnd only on an
  // initialised stream.
  bool inflating = false;
  // Set when the last gzip member has ended and no raw bytes remain; later reads return 0 with no
  // error.
  bool gzip_end = false;
  z_stream zs{};
  // Holds compressed bytes between reads, and zs.next_in points into it, so it must not be resized
  // while inflating.
  std::vector<unsigned char> input;

  ~Impl() {
    if (inflating) inflateEnd(&zs);
  }

  std::pair<std::size_t, Error> RawRead(void* buffer, std::size_t size) {
    if (raw_end) return {0, Error()};
    // Caps a single read at 2^30 bytes so the size fits WinHTTP's DWORD; a larger buffer is simply
    // filled in part.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!Winhttp().ReadData(request.get(), buffer, want, &got)) {
      const DWORD code = GetLastError();
      if (IsTimeout(code)) return {0, AddressError("read", url, StallText(stall_bound))};
      return {0, Failed("read", url, code)};
    }
    // A successful read of zero bytes is WinHTTP's end of body. A short body against a declared
    // Content-Length is reported once; raw_end is already set, so the next read returns a plain
    // end. Example: a declared length of 1000 with 600 received gives "the body ended after 600 of
    // its 1000 bytes".
    if (got == 0) {
      raw_end = true;
      if (declared_length && received < *declared_length) {
        return {0, AddressError("read", url,
                                "the body ended after " + std::to_string(received) + " of its " +
                               std::to_string(*declared_length) + " bytes")};
      }
      return {0, Error()};
    }
    received += got;
    return {got, Error()};
  }

  // Inflates into the caller's buffer and refills input from RawRead whenever zlib has used it up.
  // It loops until it produces at least one byte, reaches the end or fails. A pass that only
  // consumes header bytes keeps going instead of returning 0, because callers such as ReadAll take
  // 0 with no error to mean the end of the body.
  std::pair<std::size_t, Error> GzipRead(void* buffer, std::size_t size) {
    if (gzip_end) return {0, Error()};
    zs.next_out = static_cast<Bytef*>(buffer);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    // The starting space is kept so that produced counts every byte written by this call across
    // all passes of the loop, since next_out is never reset.
    const uInt wanted = zs.avail_out;
    for (;;) {
      if (zs.avail_in == 0 && !raw_end) {
        auto [n, error] = RawRead(input.data(), input.size());
        if (error) return {0, error};
        zs.next_in = input.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      // The raw data has ended while zlib still wants input.
      if (zs.avail_in == 0 && raw_end) {
        // No body bytes at all are an empty body, whatever the coding.
        if (received == 0) {
          gzip_end = true;
          return {0, Error()};
        }
        return {0, AddressError("read", url, "the gzip stream ended early")};
      }
      // Z_BUF_ERROR only means no progress was possible on this pass; it is not treated as an
      // error, since the loop then refills input or returns.
      const int ret = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = wanted - zs.avail_out;
      // Z_STREAM_END ends one gzip member. The bytes after it are read to see whether another
      // member follows, and with none the stream ends here. Otherwise inflateReset keeps the gzip
      // mode set by inflateInit2, and the next pass parses those bytes as a new member, so
      // concatenated gzip members decode as one body.
      if (ret == Z_STREAM_END) {
        // Another gzip member may follow; anything else is refused by inflate.
        if (zs.avail_in == 0 && !raw_end) {
          auto [n, error] = RawRead(input.data(), input.size());
          // The bytes already produced are in the buffer, so they are returned together with the
          // error.
          if (error) return {produced, error};
          zs.next_in = input.data();
          zs.avail_in = static_cast<uInt>(n);
        }
        if (zs.avail_in == 0) {
          gzip_end = true;
          return {produced, Error()};
        }
        inflateReset(&zs);
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return {produced, AddressError("read", url, std::string("invalid gzip data: ") + (zs.msg ? zs.msg : "error"))};
      }
      // Returns as soon as anything was produced; otherwise it loops to feed more input.
      if (produced > 0) return {produced, Error()};
    }
  }
};

Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() {
  // Close errors are dropped here; an owner that needs them calls Close first.
  if (impl_ && !impl_->closed) Close().Ignore();
}
// A moved-from Response has a null impl_, so status() returns 0, reason and url return empty
// strings, header returns nothing, and Read and Close report the response as closed.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::status() const { return impl_ ? impl_->status : 0; }

const std::string& Response::reason() const {
  static const std::string empty;
  return impl_ ? impl_->reason : empty;
}

// Looks up any header by name with WINHTTP_QUERY_CUSTOM, using the same measure-then-fill calls as
// Header, and only on the final hop's request. The value is trimmed of spaces and tabs and
// returned as the bytes that came on the wire. After Close the handles are gone, so the result is
// nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
  if (!impl_ || impl_->closed || !impl_->request) return std::nullopt;
  const std::wstring wide = win32::Wide(std::string(name));
  DWORD size = 0;
  Winhttp().QueryHeaders(impl_->request.get(), WINHTTP_QUERY_CUSTOM, wide.c_str(), nullptr, &size,
                         WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!Winhttp().QueryHeaders(impl_->request.get(), WINHTTP_QUERY_CUSTOM, wide.c_str(), value.data(), &size,
                              WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return HeaderBytes(TrimWide(value));
}

const std::string& Response::url() const {
  static const std::string empty;
  return impl_ ? impl_->url : empty;
}

std::pair<std::size_t, Error> Response::Read(void* buffer, std::size_t size) {
  if (!impl_ || impl_->closed) return {0, Error::Failed("read: response already closed")};
  // Returning early for size 0 keeps the rule that a zero count from the inner reads always means
  // the end of the body.
  if (size == 0) return {0, Error()};
  return impl_->gzip ? impl_->GzipRead(buffer, size) : impl_->RawRead(buffer, size);
}

// All three handles are closed, request first and session last, even when an earlier close fails;
// only the first failure is reported. A second Close is itself an error.
Error Response::Close() {
  if (!impl_ || impl_->closed) return Error::Failed("close: response already closed");
  impl_->closed = true;
  Error first = impl_->request.Close();
  Error second = impl_->connection.Close();
  Error third = impl_->session.Close();
  if (first) return AddressError("close", impl_->url, first.text());
  if (second) return AddressError("close", impl_->url, second.text());
  if (third) return AddressError("close", impl_->url, third.text());
  return Error();
}

namespace {

// One request of a fetch; on success `impl` holds its open request.
Error SendOne(Response::Impl& impl, const url::Url& target, const std::string& text, const Options& options) {
  // Each hop gets a fresh session, connection and request. Assigning empty handles first closes
  // the previous hop's handles in the order request, connection, session. The proxy is chosen
  // again for each target from the environment.
  const Api& api = Winhttp();
  impl.request = Internet();
  impl.connection = Internet();
  impl.session = Internet();
  auto [proxy, proxy_error] = proxy::ForRequest(target, EnvironmentValue);
  if (proxy_error) return AddressError("get", text, proxy_error.text());

  // Each hop has a session of its own, which names its proxy or none.
  std::wstring proxy_name;
  if (proxy) {
    // A host that contains ':' is an IPv6 literal, so it is bracketed to keep the port suffix
    // separate; for example, host ::1 on port 3128 becomes L"[::1]:3128".
    const std::string host = proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
    proxy_name = win32::Wide(host + ":" + std::to_string(proxy->port));
  }
  impl.session = Internet(api.Open(win32::Wide(kUserAgent).c_str(),
                                   proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!impl.session) return Failed("get", text, GetLastError());

  impl.connection = Internet(api.Connect(impl.session.get(), win32::Wide(target.host).c_str(), target.port, 0));
  if (!impl.connection) return Failed("get", text, GetLastError());
  // The escape-disable flags make WinHTTP send target.target as given, without escaping it a
  // second time.
  const DWORD flags = (target.secure() ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  impl.request = Internet(api.OpenRequest(impl.connection.get(), L"GET", win32::Wide(target.target).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!impl.request) return Failed("get", text, GetLastError());
  HINTERNET request = impl.request.get();

  // No connection is kept for another request: each fetch has a session of
  // its own, whose connections close with it anyway. Under wine a kept
  // connection starts a thread of WinHTTP's own once the body has been read,
  // and a process that ends while that thread still starts kills wine's
  // 32-bit loader now and then.
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  if (!api.SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    return Failed("get", text, GetLastError());
  }

  // Sending the request connects and, for HTTPS, shakes hands; the handshake
  // is bounded more tightly than the waits for data that follow.
  const int stall = static_cast<int>(std::min<std::int64_t>(impl.stall_bound.count(), INT32_MAX));
  // Sets no resolve timeout (0), the fixed connect timeout, the send and receive waits, and the
  // wait for response headers, all on this request handle only.
  auto set_waits = [&](int ms) {
    DWORD value = static_cast<DWORD>(ms);
    return api.SetTimeouts(request, 0, static_cast<int>(kConnectTimeoutMs), ms, ms) &&
           api.SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
  };
  // For HTTPS the tighter handshake bound holds only during SendRequest, and the stall bound is
  // restored right after it; plain HTTP uses the stall bound throughout.
  if (!set_waits(target.secure() ? std::min(stall, static_cast<int>(kHandshakeTimeoutMs)) : stall)) {
    return Failed("get", text, GetLastError());
  }
  // A proxy's login goes with the first request: in a header of a request
  // that the proxy forwards, and as WinHTTP's proxy credentials for a tunnel,
  // whose CONNECT only WinHTTP writes.
  std::wstring headers = options.offer_gzip ? L"Accept-Encoding: gzip\r\n" : L"";
  // Each caller header is sent as given, followed by CRLF. The block goes to SendRequest with
  // length -1, which WinHTTP reads as a terminated string.
  for (const std::string& header : options.headers) headers += win32::Wide(header + "\r\n");
  if (proxy && proxy->login) {
    if (target.secure()) {
      if (!api.SetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                              win32::Wide(proxy->login->user).c_str(), win32::Wide(proxy->login->password).c_str(),
                              nullptr)) {
        return Failed("get", text, GetLastError());
      }
    } else {
      headers += win32::Wide("Proxy-Authorization: " + proxy::BasicAuthorization(*proxy->login) + "\r\n");
    }
  }
  if (!api.SendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                       headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return Failed("get", text, GetLastError());
  }
  if (target.secure() && !set_waits(stall)) return Failed("get", text, GetLastError());
  // A timeout while waiting for the response headers is reported as a stall with the bound, like a
  // timeout while reading the body.
  if (!api.ReceiveResponse(request, nullptr)) {
    const DWORD code = GetLastError();
    if (IsTimeout(code)) return AddressError("get", text, StallText(impl.stall_bound));
    return Failed("get", text, code);
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  // FLAG_NUMBER makes WinHTTP return the status as a DWORD, not as text.
  if (!api.QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failed("get", text, GetLastError());
  }
  impl.status = static_cast<int>(status);
  // The reason phrase is optional; when it is absent, reason stays empty.
  const std::optional<std::wstring> reason = Header(request, WINHTTP_QUERY_STATUS_TEXT);
  impl.reason = reason ? HeaderBytes(*reason) : std::string();
  return Error();
}

// Sets up the body's framing and decoding for the final response.
Error PrepareBody(Response::Impl& impl) {
  HINTERNET request = impl.request.get();
  // 1xx, 204 and 304 responses never carry a body, so any Content-Length is ignored, and raw_end
  // is set so that reading returns the end at once.
  const bool no_body = (impl.status >= 100 && impl.status < 200) || impl.status == 204 || impl.status == 304;
  const std::optional<std::wstring> coding = Header(request, WINHTTP_QUERY_TRANSFER_ENCODING);
  // With Transfer-Encoding exactly "chunked" (any case, trimmed), Content-Length is ignored and no
  // length check is made at the end of the body.
  const bool chunked = coding && EqualsAsciiFold(TrimWide(*coding), L"chunked");
  if (const std::optional<std::wstring> length = Header(request, WINHTTP_QUERY_CONTENT_LENGTH);
      length && !chunked && !no_body) {
    std::uint64_t value = 0;
    std::wstring_view digits = TrimWide(*length);
    bool valid = !digits.empty();
    for (wchar_t c : digits) {
      // The overflow guard runs before multiplying: once value exceeds (2^64-1-9)/10, another
      // digit could overflow, so the header is rejected. Signs, inner spaces, commas and an empty
      // value are rejected as well. For example, "1234" gives 1234 and "12a" fails.
      if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (!valid) return AddressError("get", impl.url, "invalid Content-Length");
    impl.declared_length = value;
  }
  if (no_body) impl.raw_end = true;
  const std::optional<std::wstring> encoding = Header(request, WINHTTP_QUERY_CONTENT_ENCODING);
  // Only a Content-Encoding of exactly "gzip" is decoded; any other value, including a list such
  // as "gzip, br", is passed through raw.
  if (encoding && EqualsAsciiFold(TrimWide(*encoding), L"gzip") && !no_body) {
    impl.gzip = true;
    impl.input.resize(kInputChunk);
    // Adding 16 to MAX_WBITS tells zlib to expect a gzip wrapper and to use the largest window.
    if (inflateInit2(&impl.zs, 16 + MAX_WBITS) != Z_OK) return AddressError("get", impl.url, "out of memory");
    impl.inflating = true;
  }
  return Error();
}

}  // namespace

// Follows redirects itself, reusing one Impl for every hop, and returns the final response with
// its body prepared, or an empty Response and an error. A Failure thrown while loading WinHTTP and
// running out of memory are both turned into errors that name the first address.
std::pair<Response, Error> Get(const std::string& address, const Options& options) {
  try {
    auto impl = std::make_unique<Response::Impl>();
    impl->stall_bound = options.stall_bound;
    std::string current = address;
    auto [target, parse_error] = url::Parse(current);
    if (parse_error) return {Response(), AddressError("get", current, parse_error.text())};
    // requests counts the requests sent. When the response to request number kMaxRequests is again
    // a redirect, the fetch stops with an error.
    for (int requests = 1;; ++requests) {
      if (Error error = SendOne(*impl, target, current, options)) return {Response(), error};
      impl->url = current;
      std::optional<std::wstring> location;
      if (IsRedirect(impl->status)) location = Header(impl->request.get(), WINHTTP_QUERY_LOCATION);
      // A redirect status without a Location, or with an empty one, is returned as final.
      if (!location || location->empty()) break;
      if (requests == kMaxRequests) {
        return {Response(),
                AddressError("get", current, "stopped after " + std::to_string(kMaxRequests) + " redirects")};
      }
      // The Location's raw bytes are resolved against the current address, so a relative reference
      // works.
      const std::string next = url::Resolve(current, HeaderBytes(*location));
      auto [next_target, next_error] = url::Parse(next);
      if (next_error) return {Response(), AddressError("get", current, "redirect to " + next_error.text())};
      current = next;
      target = next_target;
    }
    // Body setup waits until the last hop is known, so framing and gzip state are never built for
    // a redirect response.
    if (Error error = PrepareBody(*impl)) return {Response(), error};
    return {Response(std::move(impl)), Error()};
  } catch (const Failure& failure) {
    return {Response(), AddressError("get", address, failure.what())};
  } catch (const std::bad_alloc&) {
    return {Response(), AddressError("get", address, "out of memory")};
  }
}

// Reads until Read returns 0 with no error; bytes delivered together with an error are kept and
// returned with it. Running out of memory while the body grows, including std::string's
// length_error, is rethrown as a Failure naming the size reached, such as "out of memory after
// 1048576 bytes".
std::pair<std::string, Error> ReadAll(Response& response) {
  std::string body;
  try {
    std::vector<char> chunk(kInputChunk);
    for (;;) {
      auto [n, error] = response.Read(chunk.data(), chunk.size());
      body.append(chunk.data(), n);
      if (error) return {std::move(body), error};
      if (n == 0) return {std::move(body), Error()};
    }
  } catch (const std::bad_alloc&) {
    throw Failure(AddressError("read", response.url(), "out of memory after " + std::to_string(body.size()) + " bytes"));
  } catch (const std::length_error&) {
    throw Failure(AddressError("read", response.url(), "out of memory after " + std::to_string(body.size()) + " bytes"));
  }
}

}  // namespace platform::http
