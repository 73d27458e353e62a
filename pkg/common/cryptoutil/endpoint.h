#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::cryptoutil {

// A dial target: the IP address without brackets, and the socket address.
struct Endpoint {
  std::string host;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "ip:port" (an IPv6 address may be bracketed); numeric addresses only.
base::Result<Endpoint> ParseAddress(const std::string& address);

// strerror's text with its first letter in lower case.
std::string ErrnoText(int err);

// Sends as much of `data` as the non-blocking socket `fd` takes now, without
// SIGPIPE: the bytes sent (fewer than asked once the socket is full), or the
// errno of the failure.
std::expected<size_t, int> SendAvailable(int fd, std::string_view data);

// "10s", "300ms", or seconds with a fraction.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zembrant::cryptoutil
