/*
 * Counts client-side TCP connections to a port by asking the kernel over a netlink sock_diag
 * socket. CountOpenConnections opens the socket, and countFamily sends one dump request, reads
 * replies until the kernel marks the end, and returns the number of distinct matching sockets.
 */
#include "tools/fleet-sim/connection_sampler.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace zembrant::fleetsim {
namespace {

base::Result<int> countFamily(int fd, int family, int port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A mask with one bit per TCP state; the kernel leaves sockets in other states out of the dump.
  message.request.idiag_states = (1u << TCP_SYN_SENT) | (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(fmt::format("sock_diag request: {}", std::strerror(errno)));
  }
  // A socket that moves within its hash bucket while the dump runs can be
  // reported twice, so sockets are told apart by their cookies.
  std::unordered_set<uint64_t> seen;
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buf[64 * 1024];
  // A dump can span several datagrams, each holding several messages, so only NLMSG_DONE ends the
  // count.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("sock_diag reply: {}", std::strerror(errno)));
    }
    int left = static_cast<int>(n);
    // NLMSG_OK, spelled out so that the signed count meets the unsigned length
    // only once it is known to be positive.
    auto ok = [&left](const nlmsghdr* h) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned int>(left);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); ok(h); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return static_cast<int>(seen.size());
      if (h->nlmsg_type == NLMSG_ERROR) return base::Fail("sock_diag: error reply");
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Matching the remote port picks the client's end; the server's end of the same loopback
      // connection has this port as its local one and is not counted too. The field is in network
      // byte order.
      if (ntohs(diag->id.idiag_dport) == port) {
        // The cookie comes as two 32-bit halves, low one first: {5, 1} becomes 4294967301.
        seen.insert((uint64_t{diag->id.idiag_cookie[1]} << 32) | diag->id.idiag_cookie[0]);
      }
    }
  }
}

}  // namespace

base::Result<int> CountOpenConnections(int port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(fmt::format("netlink socket: {}", std::strerror(errno)));
  // Only IPv4 sockets are asked for, so IPv6 connections are not in the count.
  auto v4 = countFamily(fd, AF_INET, port);
  close(fd);
  return v4;
}

}  // namespace zembrant::fleetsim
