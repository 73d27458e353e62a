/*
 * Times a TLS handshake and an echoed transfer through a DelayLine against a local TLS server. The
 * private namespace comes first, then the line, then the server, so that everything the client
 * exchanges on the port is already delayed; a machine without such namespaces or a TUN device
 * skips the test.
 */
#include "tools/fleet-sim/delay_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/tls.h"
#include "tests/support/files.h"
#include "tests/tls/netns.h"
#include "tests/tls/test_server.h"
#include "tools/certgen/certgen.h"

namespace zembrant::fleetsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Over the delayed port a TLS handshake takes two round trips (connect,
// then ClientHello to the server's Finished), and what is sent arrives
// whole and in order. Only lower bounds: a loaded machine may be slower.
TEST(DelayLineTest, AHandshakeTakesTwoRoundTripsAndBytesArriveInOrder) {
  std::string why;
  if (!tlstest::EnterPrivateNetwork(&why)) GTEST_SKIP() << "needs a private network namespace: " << why;
  constexpr auto kRtt = 200ms;
  auto line = DelayLine::Start({.rtt = kRtt, .jitter = 5ms});
  // Only the missing device is a reason to skip; another failure to start falls through to the
  // assertion below.
  if (!line && (line.error().Text().find("/dev/net/tun") != std::string::npos ||
                line.error().Text().find("TUN device") != std::string::npos)) {
    GTEST_SKIP() << "no TUN device: " << line.error().Text();
  }
  ASSERT_TRUE(line) << line.error().Text();

  auto ca = certgen::NewCA().value();
  auto agent = certgen::NewAgent(ca, {"127.0.0.3"}).value();
  auto client = certgen::NewClient(ca).value();
  testsupport::TempDir dir;
  auto config = cryptoutil::ClientTLSConfig(dir.Write("ca.crt", ca.cert_pem), dir.Write("c.crt", client.cert_pem),
                                            dir.Write("c.key", client.key_pem));
  ASSERT_TRUE(config) << config.error().Text();
  tlstest::ServerOptions o;
  o.ip = "127.0.0.3";
  o.cert_pem = agent.cert_pem;
  o.key_pem = agent.key_pem;
  auto server = tlstest::TestServer::Start(o);
  ASSERT_TRUE(server) << server.error().Text();

  auto start = Clock::now();
  auto transport = cryptoutil::Dial("127.0.0.3:1337", **config, 10s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(transport) << transport.error().Text();
  // 300 ms: more than the single 200 ms round trip of connecting, so the handshake must have been
  // delayed too, yet 100 ms short of the full two.
  EXPECT_GE(took, kRtt * 3 / 2);

  std::string sent;
  // 108,890 bytes, more than one IP packet can carry, and the numbers count up, so a lost or
  // swapped piece changes the text.
  for (int i = 0; i < 20000; ++i) sent += std::to_string(i) + ",";
  start = Clock::now();
  ASSERT_TRUE((*transport)->Write(sent));
  std::string got(sent.size(), '\0');
  for (size_t at = 0; at < got.size();) {
    auto n = (*transport)->Read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n) << n.error().Text();
    at += *n;
  }
  EXPECT_GE(Clock::now() - start, kRtt * 9 / 10);
  EXPECT_EQ(got, sent);
  (void)(*transport)->Close();
}

}  // namespace
}  // namespace zembrant::fleetsim
