/*
 * Opens listening TCP sockets from numeric IP text and turns socket addresses back into text.
 * Listen parses the address before it creates a descriptor, so bad text leaves nothing to close.
 * When bind or listen fails, it formats the address it had built with SocketAddressText for the
 * error.
 */
#include "pkg/common/event/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::event {

base::Result<int> Listen(const std::string& ip, int port, ListenOptions options) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // inet_pton takes numeric text alone, so a host name fails both parses and no lookup is made.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Fail(fmt::format("listen: {} is not an IP address", base::Quote(ip)));
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("listen on {}: socket: {}", ip, std::strerror(errno)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set either way, so the system's default for IPV6_V6ONLY does not decide; it has to come before
  // bind.
  if (addr.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, options.dual_stack ? &zero : &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, options.backlog) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("listen on {}: {}", SocketAddressText(&addr), std::strerror(err)));
  }
  // The caller owns the descriptor from here.
  return fd;
}

std::string SocketAddressText(const void* addr) {
  const auto& storage = *static_cast<const sockaddr_storage*>(addr);
  char text[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  return "-";
}

}  // namespace zembrant::event
