#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::cloud {

// How long a connection (TCP and TLS) may take to come up.
inline constexpr std::chrono::seconds kHTTPConnectTimeout{30};
// A request that receives nothing for this long is abandoned.
inline constexpr std::chrono::seconds kHTTPStallTimeout{60};
// The largest response body accepted; a bigger one is an error, not a list.
inline constexpr size_t kHTTPMaxBodyBytes = size_t{256} << 20;

// The most one request may take from start to end. A page of the instance
// list is well under a megabyte, which even a slow link carries in seconds.
inline constexpr std::chrono::seconds kHTTPRequestTimeout{300};

struct HTTPLimits {
  std::chrono::seconds connect_timeout = kHTTPConnectTimeout;
  // Nothing received for this long abandons a request, and so do response
  // headers not complete by then.
  std::chrono::seconds stall_timeout = kHTTPStallTimeout;
  std::chrono::milliseconds request_timeout = kHTTPRequestTimeout;
  size_t max_body_bytes = kHTTPMaxBodyBytes;
};

// The code of the error of a request cut short by the client's deadline
// (HTTPClient::SetDeadline).
inline constexpr uint64_t kHTTPDeadlineCode = 0xdead11e;

struct HTTPRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
};

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// One HTTP client with its own connection cache. Not thread-safe: one
// listing owns one client. Redirects are not followed, and only http and
// https are spoken. Any status is a response; only transport failures
// (connect, timeouts, oversized bodies) are errors. Error texts name the
// method and the URL without its query or user information.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const HTTPRequest& request) = 0;
  // Every later request ends by `deadline` at the latest; one that would
  // run past it fails with an error carrying kHTTPDeadlineCode.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// "300 s", or "1500 ms" for a time that is not a whole number of seconds.
std::string DescribeDuration(std::chrono::milliseconds time);

std::unique_ptr<HTTPClient> NewHTTPClient(HTTPLimits limits = {});

// A server's text made fit for an error: control characters and runs of
// blanks folded into one blank, trimmed, and cut after `limit` bytes (at a
// character boundary) with "..." added.
std::string FoldServerText(std::string_view text, size_t limit = 512);

}  // namespace zembrant::cloud
