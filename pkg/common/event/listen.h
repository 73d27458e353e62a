#pragma once

#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::event {

struct ListenOptions {
  int backlog = 1024;
  // On an IPv6 address, whether IPv4 clients reach it too (as mapped
  // addresses); otherwise it takes IPv6 alone.
  bool dual_stack = false;
};

// A non-blocking, close-on-exec TCP socket listening on `ip` (IPv4 or
// IPv6 text) and `port`, with SO_REUSEADDR. Errors name the address:
// "listen: "x" is not an IP address", "listen on 127.0.0.1:1337: Address
// already in use".
base::Result<int> Listen(const std::string& ip, int port, ListenOptions options = {});

// "ip:port" of a socket address (`addr` points to a sockaddr_storage);
// "[ip6]:port" for IPv6, the IPv4 text for a mapped address, "-" for any
// other family.
std::string SocketAddressText(const void* addr);

}  // namespace zembrant::event
