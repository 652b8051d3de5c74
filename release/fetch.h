// HTTP GET as the updater sends it, with libcurl: redirects (301, 302, 303,
// 307, 308 with a Location) followed by a new GET, at most 10 requests in a
// row; the proxy of HTTP_PROXY, HTTPS_PROXY and NO_PROXY chosen for each
// request by the updater's own rule (platform/proxy.h), its login sent as
// Basic credentials; gzip offered and decoded; the server's certificate
// verified against the system's roots; connecting bounded at 30 seconds and
// every wait for data at 120. The final response's body is taken whatever its
// status.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace release {

struct Answer {
  platform::Error error;  // the request or the read failed, in the updater's form ("get <address>: ...")
  int status = 0;         // of the final response; 0 when none came
  std::string reason;     // its status line's reason phrase, as it came
  // The status and its reason ("404 Not Found"), control characters escaped.
  std::string Said() const;
  bool Success() const { return status >= 200 && status < 300; }
};

// Fetches `address`, handing each piece of the final response's body to
// `body` as it comes.
Answer Fetch(const std::string& address, const std::function<void(const char*, std::size_t)>& body);

// " (the server answered 404 Not Found)" for a body (whole, or cut short)
// that came with another status than 2xx, as the updater ends the line of a
// pass that failed on it; empty otherwise.
std::string AnsweredNote(const Answer& answer);

}  // namespace release
