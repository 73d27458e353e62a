#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::cloud {

// How long a connection (TCP and TLS) may take to come up.
inline constexpr std::chrono::seconds kHttpConnectTimeout{30};
// A request that receives nothing for this long is abandoned.
inline constexpr std::chrono::seconds kHttpStallTimeout{60};
// The largest response body accepted; a bigger one is an error, not a list.
inline constexpr size_t kHttpMaxBodyBytes = size_t{256} << 20;

struct HttpLimits {
  std::chrono::seconds connect_timeout = kHttpConnectTimeout;
  std::chrono::seconds stall_timeout = kHttpStallTimeout;
  size_t max_body_bytes = kHttpMaxBodyBytes;
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One HTTP client with its own connection cache. Not thread-safe: one
// listing owns one client. Redirects are not followed, and only http and
// https are spoken. Any status is a response; only transport failures
// (connect, timeouts, oversized bodies) are errors. Error texts name the
// method and the URL without its query or user information.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual base::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

std::unique_ptr<HttpClient> NewHttpClient(HttpLimits limits = {});

// A server's text made fit for an error: control characters and runs of
// blanks folded into one blank, trimmed, and cut after `limit` bytes (at a
// character boundary) with "..." added.
std::string FoldServerText(std::string_view text, size_t limit = 512);

}  // namespace zembrant::cloud
