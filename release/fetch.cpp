/*
 * Performs an HTTP GET with libcurl, following redirects in its own loop. Each pass builds a fresh
 * easy handle, chooses the proxy for that target, and records the response into an Exchange
 * through OnHeader and OnBody. Bodies of redirect responses are dropped, so only the final
 * response reaches the caller's callback. A redirect's Location is resolved against the current
 * address and parsed before the next pass. Parse, proxy, transfer and redirect-count failures all
 * end in Answer.error, with the address redacted.
 */
#include "release/fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/escape.h"
#include "platform/http.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace release {

namespace url = platform::url;
using platform::Error;

namespace {

constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 120;

std::string Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// Brackets a host that holds a colon, as an IPv6 literal needs in a URL: "::1" becomes "[::1]".
std::string Host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error AddressError(const char* op, const std::string& address, const std::string& reason) {
  return platform::OpError(op, url::Redacted(address), reason);
}

// One request's response as it comes.
struct Exchange {
  int status = 0;
  std::string reason;
  std::optional<std::string> location;
  bool headers_done = false;
  bool body_started = false;
  // Points at the caller's callback, which outlives the transfer. It is carried over when OnHeader
  // resets the Exchange.
  const std::function<void(const char*, std::size_t)>* body = nullptr;

  // Only one of the five redirect statuses together with a non-empty Location counts as a hop. A
  // 302 without Location is final, and its body is passed on.
  bool Followed() const { return IsRedirect(status) && location && !location->empty(); }
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* state) {
  auto& x = *static_cast<Exchange*>(state);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue, or through a proxy's tunnel).
    x = Exchange{0, {}, std::nullopt, false, false, x.body};
    const std::size_t code = line.find(' ');
    if (code != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found\r\n" the space is at index 8, the status is read from the
      // three characters after it ("404"), and the reason starts at index 13, trimmed to "Not
      // Found".
      x.status = std::atoi(std::string(line.substr(code + 1, 3)).c_str());
      if (line.size() > code + 5) x.reason = Trim(line.substr(code + 5));
    }
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block. A later "HTTP/" line starts a new one and resets the
    // Exchange.
    x.headers_done = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names are lower-cased, so "Location" and "LOCATION" both match.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location") x.location = Trim(line.substr(colon + 1));
  }
  // Returning the full count tells libcurl the header was taken; a smaller count would abort the
  // transfer.
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* state) {
  auto& x = *static_cast<Exchange*>(state);
  x.body_started = true;
  // Pieces of a redirect's body are consumed but never passed on. Returning the full count keeps
  // the transfer going.
  if (!x.Followed()) (*x.body)(data, size * count);
  return size * count;
}

struct Easy {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

std::string Answer::Said() const {
  return std::to_string(status) + (reason.empty() ? "" : " " + platform::EscapeControls(reason));
}

std::string AnsweredNote(const Answer& answer) {
  // Gives no note when no response came at all, or when the status is 2xx.
  if (answer.status == 0 || answer.Success()) return "";
  return " (the server answered " + answer.Said() + ")";
}

Answer Fetch(const std::string& address, const std::function<void(const char*, std::size_t)>& body) {
  // libcurl's global setup runs once, on the first fetch. A failure is remembered and reported by
  // every later fetch.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Answer answer;
  std::string current = address;
  auto [target, parse_error] = url::Parse(current);
  if (parse_error || !ready) {
    answer.error = AddressError("get", current, parse_error ? parse_error.text() : "libcurl cannot start");
    return answer;
  }
  for (int requests = 1;; ++requests) {
    std::unique_ptr<CURL, Easy> curl(curl_easy_init());
    if (!curl) {
      answer.error = AddressError("get", current, "out of memory");
      return answer;
    }
    CURL* c = curl.get();
    // Rebuilds the URL from the parsed parts with an explicit port, so libcurl requests the target
    // exactly as it was parsed.
    const std::string request = target.scheme + "://" + Host(target.host) + ":" + std::to_string(target.port) +
                                target.target;
    char message[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    exchange.body = &body;
    curl_easy_setopt(c, CURLOPT_URL, request.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    // libcurl follows no redirect itself: the loop does, so each hop gets its own proxy choice and
    // is counted.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, platform::http::kUserAgent);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    // A transfer that moves less than one byte per second for kStallSeconds is aborted.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    // The proxy is the updater's choice alone: none of libcurl's own
    // reading of the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    auto [proxy, proxy_error] = platform::proxy::ForRequest(target, Environment);
    if (proxy_error) {
      answer.error = AddressError("get", current, proxy_error.text());
      return answer;
    }
    const std::string proxy_address = proxy ? "http://" + Host(proxy->host) + ":" + std::to_string(proxy->port) : "";
    // An empty string makes libcurl use no proxy for this request.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_address.c_str());
    if (proxy && proxy->login) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy->login->user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy->login->password.c_str());
    }
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
      const std::string reason = platform::MessageLine(message[0] ? message : curl_easy_strerror(result));
      // The error reads "read" once headers have arrived, and "get" when the request never got
      // that far.
      answer.error = AddressError(exchange.headers_done ? "read" : "get", current, reason);
      // A body that failed part way came with a status; a request that failed, with none.
      if (exchange.headers_done && !exchange.Followed()) {
        answer.status = exchange.status;
        answer.reason = exchange.reason;
      }
      return answer;
    }
    if (!exchange.Followed()) {
      answer.status = exchange.status;
      answer.reason = exchange.reason;
      return answer;
    }
    // The count includes the first request, so a chain that still redirects at request
    // kMaxRequests fails without sending another.
    if (requests == platform::http::kMaxRequests) {
      answer.error = AddressError("get", current,
                                  "stopped after " + std::to_string(platform::http::kMaxRequests) + " redirects");
      return answer;
    }
    // Location may be relative, so it is resolved against the address that produced it.
    const std::string next = url::Resolve(current, *exchange.location);
    auto [next_target, next_error] = url::Parse(next);
    if (next_error) {
      answer.error = AddressError("get", current, "redirect to " + next_error.text());
      return answer;
    }
    current = next;
    target = next_target;
  }
}

}  // namespace release
