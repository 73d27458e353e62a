/*
 * Opens a TCP connection to an IP address and runs the client side of a TLS handshake on it, all
 * under one deadline. Dial fixes that deadline before anything else, parses the address, gets a
 * connected descriptor from connectBefore and a session from NewClientSsl, and gives both to a
 * TLSStream, which does the handshake. A failure's prefix tells the TCP stage from the TLS stage.
 */
#include "pkg/common/cryptoutil/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include "pkg/common/base/running_clock.h"
#include "pkg/common/base/text.h"
#include "pkg/common/cryptoutil/client_ssl.h"
#include "pkg/common/cryptoutil/endpoint.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/tls_stream.h"

namespace zembrant::cryptoutil {
namespace {

// The bound is the peer's: time this process spent stopped does not count.
using Clock = base::RunningClock;

// A connected non-blocking socket, or the cause of the failure.
base::Result<int> connectBefore(const Endpoint& ep, Clock::time_point deadline, const std::string& bound) {
  int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: " + ErrnoText(errno));
  auto fail = [fd](std::string cause) {
    ::close(fd);
    return base::Fail(std::move(cause));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    // After EINTR the kernel goes on connecting, so this case waits like EINPROGRESS instead of
    // calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect: " + ErrnoText(errno));
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail("connect: timed out after " + bound);
      pollfd p{fd, POLLOUT, 0};
      // Rounded up: with 0.4 ms left, rounding down would pass 0 and spin until the deadline.
      int n = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return fail("poll: " + ErrnoText(errno));
    }
    // A failed connect also makes the socket writable; only SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail("connect: " + ErrnoText(err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<rpc::Transport>> Dial(const std::string& address, const TLSConfig& config,
                                                   std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string bound = FormatDuration(timeout);

  base::Result<Endpoint> ep = ParseAddress(address);
  if (!ep) return base::Fail("dial tcp " + address + ": " + ep.error().Text());
  base::Result<int> fd = connectBefore(*ep, deadline, bound);
  if (!fd) return base::Fail("dial tcp " + address + ": " + fd.error().Text());

  base::Result<SslPtr> ssl = NewClientSsl(config.ssl_ctx(), ep->host, config.verifies_peer());
  if (!ssl) {
    ::close(*fd);
    // No stream has taken the descriptor yet, so it is closed here.
    return base::Fail("tls handshake with " + address + ": " + ssl.error().Text());
  }
  auto stream = std::make_unique<TLSStream>(*fd, ssl->release(), address, ep->host);
  if (base::Status done = stream->Handshake(deadline); !done) {
    // The stream knows only a deadline, so the text naming the whole bound, such as "timed out
    // after 300ms", is put in here.
    std::string cause = done.error().Code() == kTimedOutCode ? "timed out after " + bound : done.error().Text();
    return base::Fail("tls handshake with " + address + ": " + cause);
  }
  return std::unique_ptr<rpc::Transport>(std::move(stream));
}

}  // namespace zembrant::cryptoutil
