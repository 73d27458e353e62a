/*
 * Opens a listening TCP socket on which nothing here calls accept. For kDropping its queue is also
 * filled, so further connection attempts go unanswered; otherwise the kernel completes handshakes
 * and clients connect to a silent peer. The object holds the descriptors, so this lasts until it
 * is destroyed.
 */
#include "tools/fleet-sim/dead_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zembrant::fleetsim {

base::Result<DeadListener> DeadListener::Open(const std::string& ip, int port, Kind kind) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return base::Fail("not an IPv4 address: " + ip);
  // Reads errno, so it has to be called straight after the call that failed.
  auto fail = [&](const char* what) {
    return base::Fail(fmt::format("{} {}:{}: {}", what, ip, port, std::strerror(errno)));
  };
  DeadListener l;
  l.listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.listen_fd_ < 0) return fail("socket for");
  int one = 1;
  // Lets a new run bind while old connections on the port are still in TIME_WAIT.
  setsockopt(l.listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (listen(l.listen_fd_, kind == Kind::kDropping ? 0 : SOMAXCONN) != 0) return fail("listen");
  if (kind == Kind::kDropping) {
    // A backlog of none still queues one connection; this one fills it.
    l.filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.filler_fd_ < 0) return fail("socket for");
    // This succeeds without an accept because the kernel finishes the handshake itself.
    if (connect(l.filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
  }
  return l;
}

DeadListener::~DeadListener() {
  if (filler_fd_ >= 0) close(filler_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace zembrant::fleetsim
