/*
 * Turns text into what a dialler needs and failures into what a message needs. Numeric addresses
 * become filled socket addresses, bytes go out without waiting, and errno values and durations
 * become short text. The functions share no state and can be called in any order. Parsing fails
 * with a message, sending with the bare errno.
 */
#include "pkg/common/cryptoutil/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::cryptoutil {

std::expected<size_t, int> SendAvailable(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    // An interrupted call sent nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A full socket ends the loop as a success, possibly with `off` still 0; the caller must keep
    // the unsent tail.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::unexpected(errno);
  }
  return off;
}

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  // Guarded because substr(1) throws on an empty string.
  if (!reason.empty()) reason = base::ToLowerAscii(reason.substr(0, 1)) + reason.substr(1);
  return reason;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The coarsest unit that divides exactly wins: 0 gives "0s", 1500ms stays "1500ms", and 1.5ms
  // falls through to "0.0015s".
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}s", duration<double>(d).count());
}

base::Result<Endpoint> ParseAddress(const std::string& address) {
  // Splitting at the last colon lets an IPv6 host go without brackets: "::1:443" gives "::1" and
  // "443".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address");
  Endpoint ep;
  ep.host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  unsigned port = 0;
  // At most five digits, so the sum below cannot pass 99999 and overflow.
  if (port_text.empty() || port_text.size() > 5) return base::Fail("invalid port " + base::Quote(port_text));
  for (char c : port_text) {
    if (c < '0' || c > '9') return base::Fail("invalid port " + base::Quote(port_text));
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return base::Fail("invalid port " + base::Quote(port_text));
  if (ep.host.empty()) return base::Fail("no IP address before the port");

  // Both views lie over the same storage; `len` and the family tell which one was filled.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (inet_pton(AF_INET, ep.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    ep.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ep.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    ep.len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(base::Quote(ep.host) + " is not an IP address");
  }
  return ep;
}

}  // namespace zembrant::cryptoutil
