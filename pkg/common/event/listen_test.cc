/*
 * Checks listening and address formatting against real loopback sockets and hand-built addresses.
 * The first test opens a socket, reads its address back through boundAddress and uses that text to
 * predict the error of a second Listen. The other feeds one reused sockaddr_storage to
 * SocketAddressText, one family after another.
 */
#include "pkg/common/event/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zembrant::event {
namespace {

// Asks the kernel, since Listen does not return the port that was picked.
std::string boundAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return SocketAddressText(&addr);
}

TEST(ListenTest, ListensOnTheAddressGivenAndNamesItInErrors) {
  // Port 0 lets the kernel pick a free port, so the test does not depend on a fixed one.
  auto fd = Listen("127.0.0.1", 0);
  ASSERT_TRUE(fd) << fd.error().Text();
  const std::string bound = boundAddress(*fd);
  ASSERT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  const int port = std::stoi(bound.substr(bound.find(':') + 1));
  // A second socket on the same address and port is the error that names it.
  auto again = Listen("127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen on " + bound + ": Address already in use");
  ::close(*fd);

  auto bad = Listen("localhost", 1337);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "listen: \"localhost\" is not an IP address");
}

TEST(ListenTest, AddressTextsOfEveryFamily) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(1337);
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &v4->sin_addr), 1);
  EXPECT_EQ(SocketAddressText(&storage), "10.1.2.3:1337");

  storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6->sin6_addr), 1);
  EXPECT_EQ(SocketAddressText(&storage), "[2001:db8::1]:443");
  // Family and port stay from the case before, hence 443 again.
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6->sin6_addr), 1);
  EXPECT_EQ(SocketAddressText(&storage), "192.0.2.7:443");

  storage = {};
  storage.ss_family = AF_UNIX;
  EXPECT_EQ(SocketAddressText(&storage), "-");
}

}  // namespace
}  // namespace zembrant::event
