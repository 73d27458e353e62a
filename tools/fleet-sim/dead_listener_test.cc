/*
 * Opens dead listeners on loopback and checks what a client socket in the same process sees: a
 * connect that hangs, or one that completes and then gets no reply. Both tests take a port from
 * freePort, keep the listener alive in a local, connect without blocking and read the outcome
 * through waitFor within a time limit. The last test checks the error text for an address that is
 * not IPv4.
 */
#include "tools/fleet-sim/dead_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zembrant::fleetsim {
namespace {

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0 from the zero initialisation, so bind lets the kernel choose a port and
  // getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Starts a non-blocking connect; the socket, or -1 when connect failed at once.
int startConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result here: the handshake is still running, and the caller learns
  // its outcome by polling for POLLOUT.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

short waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  // A timeout and a poll error both come back as 0.
  return poll(&p, 1, ms) > 0 ? p.revents : 0;
}

TEST(DeadListenerTest, DroppingLeavesAConnectHanging) {
  int port = freePort();
  auto dead = DeadListener::Open("127.0.0.1", port, DeadListener::Kind::kDropping);
  ASSERT_TRUE(dead) << dead.error().Text();
  int fd = startConnect(port);
  ASSERT_GE(fd, 0);
  // Neither connected nor refused: the SYN went unanswered.
  EXPECT_EQ(waitFor(fd, POLLOUT, 500), 0);
  close(fd);
}

TEST(DeadListenerTest, StallingConnectsAndNeverAnswers) {
  int port = freePort();
  auto dead = DeadListener::Open("127.0.0.1", port, DeadListener::Kind::kStalling);
  ASSERT_TRUE(dead) << dead.error().Text();
  int fd = startConnect(port);
  ASSERT_GE(fd, 0);
  // A refused connect raises POLLOUT too, but with POLLERR or POLLHUP, so POLLOUT must be left
  // alone under the mask.
  ASSERT_EQ(waitFor(fd, POLLOUT, 2000) & (POLLOUT | POLLERR | POLLHUP), POLLOUT);
  int err = -1;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  EXPECT_EQ(waitFor(fd, POLLIN, 300), 0);
  close(fd);
}

TEST(DeadListenerTest, ABadAddressIsAnError) {
  auto dead = DeadListener::Open("::1", 1, DeadListener::Kind::kStalling);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Text(), "not an IPv4 address: ::1");
}

}  // namespace
}  // namespace zembrant::fleetsim
