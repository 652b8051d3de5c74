// HTTP GET over the system's HTTP stack.
//
// One fetch sends the request, follows redirects (301, 302, 303, 307 and 308
// with a Location, each by a new GET, at most 10 requests in a row), and
// gives the final response whatever its status. The only request headers are
// the defaults: host, a user-agent of ours, and an offer of gzip, which is
// decoded here before the body is read. The proxy comes from the environment
// (platform/proxy.h); the system's own proxy settings are never consulted.
// A proxy address's login goes to that proxy with the first request, as
// Basic credentials: in a Proxy-Authorization header when the proxy forwards
// the request, as WinHTTP's proxy credentials when it tunnels an HTTPS one.
// A redirect's Location is taken as the bytes that came, and what is not
// printable ASCII in it is percent-encoded in the next request.
// HTTPS servers must present a certificate for the host that chains to a
// trusted root. Connecting is bounded at 30 seconds, the TLS handshake at 10,
// and every wait for data (response head or body) at the stall bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

inline constexpr int kMaxRequests = 10;
inline constexpr const char* kUserAgent = "Harrowmere-Updater/1.0";

struct Options {
  // How long the transfer may wait for a byte before it fails.
  std::chrono::milliseconds stall_bound{std::chrono::seconds(120)};
  // Request headers beside the defaults, each "Name: value", sent with
  // every request of the fetch.
  std::vector<std::string> headers;
  // Whether the request offers gzip. A request for a byte range must not:
  // the range would count the coded bytes.
  bool offer_gzip = true;
};

// The response to a fetch. Its body is complete as HTTP frames it: at the
// declared length, at the last chunk, or, when neither is declared, when the
// server closes the connection; a body that ends early fails the read.
class Response {
 public:
  Response();
  ~Response();  // closes, ignoring the result, when still open
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status() const;
  // The status line's reason phrase ("Not Found"), as the server sent it.
  const std::string& reason() const;
  // The address that gave this response, after redirects.
  const std::string& url() const;
  // A header of the final response, as its bytes came; none when missing.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the next bytes of the (decoded) body: 0 bytes and no error at its end.
  std::pair<std::size_t, Error> Read(void* buffer, std::size_t size);
  Error Close();

  struct Impl;

 private:
  explicit Response(std::unique_ptr<Impl> impl);
  friend std::pair<Response, Error> Get(const std::string& url, const Options& options);
  std::unique_ptr<Impl> impl_;
};

// Sends the GET (and its redirects). Fails for an address that is no
// absolute http:// or https:// address, a name that does not resolve, a
// refused or timed-out connection, a failed handshake or certificate check,
// a stall, or a tenth redirect.
std::pair<Response, Error> Get(const std::string& url, const Options& options = {});

// Reads the rest of the body into a text; on a failed read the text holds
// what arrived before it. Raises a Failure when memory runs out.
std::pair<std::string, Error> ReadAll(Response& response);

}  // namespace platform::http
