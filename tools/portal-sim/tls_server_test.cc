#include "tools/portal-sim/tls_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/common/cryptoutil/dial.h"
#include "tests/support/files.h"
#include "pkg/common/cryptoutil/tls.h"
#include "tests/tls/netns.h"
#include "tools/certgen/certgen.h"

namespace zembrant::portalsim {
namespace {

using namespace std::chrono_literals;

// Echoes what arrives until the client ends; records what the server saw.
class EchoRecorder {
 public:
  TlsServer::Handler handler() {
    return [this](cryptoutil::TLSStream* stream, const ConnectionInfo& info) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(info);
      }
      cv_.notify_all();
      if (stream == nullptr) return;
      char buf[4096];
      for (;;) {
        base::Result<size_t> n = stream->Read(buf, sizeof buf);
        if (!n || !stream->Write(std::string_view(buf, *n))) return;
      }
    };
  }
  std::vector<ConnectionInfo> wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnectionInfo> seen_;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The tests share the fixed default port 1337, which a namespace of their own keeps apart from
    // the host's listeners. Where none can be had they are skipped, not failed.
    if (!tlstest::EnterPrivateNetwork(&why)) GTEST_SKIP() << "needs a private network namespace: " << why;
    ca_ = certgen::NewCA().value();
    // The certificate names both addresses that the TLS clients connect to.
    agent_ = certgen::NewAgent(ca_, {"127.0.0.2", "127.0.0.3"}).value();
    client_ = certgen::NewClient(ca_).value();
    auto config = cryptoutil::ClientTLSConfig(dir_.Write("ca.crt", ca_.cert_pem), dir_.Write("c.crt", client_.cert_pem),
                                              dir_.Write("c.key", client_.key_pem));
    ASSERT_TRUE(config) << config.error().Text();
    client_config_ = *config;
  }
  TlsServerOptions options(std::vector<std::string> addresses) {
    TlsServerOptions o;
    o.addresses = std::move(addresses);
    o.cert_pem = agent_.cert_pem;
    o.key_pem = agent_.key_pem;
    return o;
  }
  // Failures come back as text, so a comparison with the expected echo prints the reason. Reading
  // goes on until the full length is in, as the answer may arrive in pieces.
  static std::string echo(rpc::Transport& t, const std::string& text) {
    if (!t.Write(text)) return "write failed";
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
      base::Result<size_t> n = t.Read(buf, sizeof buf);
      if (!n) return "error: " + n.error().Text();
      got.append(buf, *n);
    }
    return got;
  }

  testsupport::TempDir dir_;
  certgen::Issued ca_, agent_, client_;
  std::shared_ptr<const cryptoutil::TLSConfig> client_config_;
};

TEST_F(TlsServerTest, ServesEachGivenAddressAndTellsWhichWasDialled) {
  EchoRecorder rec;
  auto server = TlsServer::Start(options({"127.0.0.2", "127.0.0.3"}), rec.handler());
  ASSERT_TRUE(server) << server.error().Text();
  for (const char* address : {"127.0.0.2:1337", "127.0.0.3:1337"}) {
    auto conn = cryptoutil::Dial(address, *client_config_);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(echo(**conn, address), address);
  }
  // Nothing listens on an address that was not given.
  EXPECT_EQ(cryptoutil::Dial("127.0.0.4:1337", *client_config_).error().Text(),
            "dial tcp 127.0.0.4:1337: connect: connection refused");
  // The order is certain: a connection is recorded before its echo starts, and the first echo is
  // complete before the second dial.
  auto seen = rec.wait(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].local, "127.0.0.2:1337");
  EXPECT_EQ(seen[1].local, "127.0.0.3:1337");
  // The client has a certificate configured, but with the default kNone the server does not ask
  // for it.
  EXPECT_EQ(seen[0].client_cert_pem, "");
}

TEST_F(TlsServerTest, RequiredClientCertificateMustChainToTheClientCa) {
  EchoRecorder rec;
  TlsServerOptions o = options({"0.0.0.0"});
  o.client_cert = TlsServerOptions::ClientCert::kRequire;
  o.client_ca_pem = ca_.cert_pem;
  auto server = TlsServer::Start(o, rec.handler());
  ASSERT_TRUE(server) << server.error().Text();

  auto good = cryptoutil::Dial("127.0.0.2:1337", *client_config_);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(echo(**good, "hello"), "hello");

  auto insecure = cryptoutil::InsecureTLSConfig().value();
  auto bad = cryptoutil::Dial("127.0.0.3:1337", *insecure);
  ASSERT_TRUE(bad) << bad.error().Text();  // TLS 1.3: the verdict comes with the first read
  std::string got = echo(**bad, "hello");
  EXPECT_EQ(got.rfind("error: read 127.0.0.3:1337: remote error: ", 0), 0u) << got;

  // The server remembers the certificate that verified, not its name: one
  // of the same name from another CA is still refused, and the right one
  // still taken.
  certgen::Issued other_ca = certgen::NewCA().value();
  certgen::Issued impostor = certgen::NewClient(other_ca).value();
  auto impostor_config = cryptoutil::ClientTLSConfig(dir_.Write("ca.crt", ca_.cert_pem),
                                                     dir_.Write("i.crt", impostor.cert_pem),
                                                     dir_.Write("i.key", impostor.key_pem));
  ASSERT_TRUE(impostor_config) << impostor_config.error().Text();
  auto refused = cryptoutil::Dial("127.0.0.3:1337", **impostor_config);
  ASSERT_TRUE(refused) << refused.error().Text();
  got = echo(**refused, "hello");
  EXPECT_EQ(got.rfind("error: read 127.0.0.3:1337: remote error: ", 0), 0u) << got;
  auto again = cryptoutil::Dial("127.0.0.2:1337", *client_config_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(echo(**again, "hello"), "hello");

  auto seen = rec.wait(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].local, "127.0.0.2:1337");  // 0.0.0.0 serves them all
  // A refused handshake may be handed over after the next connection's.
  int served = 0, refused_handshakes = 0;
  for (const ConnectionInfo& info : seen) {
    if (info.handshake_error.empty()) {
      ++served;
      EXPECT_EQ(info.client_cert_pem, client_.cert_pem);
    } else {
      ++refused_handshakes;
    }
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(refused_handshakes, 2);
}

TEST_F(TlsServerTest, AnAddressWithACertificateOfItsOwnPresentsIt) {
  EchoRecorder rec;
  TlsServerOptions o = options({"127.0.0.2", "127.0.0.3"});
  // Naming another address, so that the client's check shows which one came.
  certgen::Issued own = certgen::NewAgent(ca_, {"127.0.0.9"}).value();
  o.address_certs["127.0.0.3"] = {own.cert_pem, own.key_pem};
  auto server = TlsServer::Start(o, rec.handler());
  ASSERT_TRUE(server) << server.error().Text();
  auto shared = cryptoutil::Dial("127.0.0.2:1337", *client_config_);
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(echo(**shared, "hello"), "hello");
  EXPECT_EQ(cryptoutil::Dial("127.0.0.3:1337", *client_config_).error().Text(),
            "tls handshake with 127.0.0.3:1337: certificate verify failed: IP address mismatch (the certificate is "
            "valid for 127.0.0.9, not 127.0.0.3)");
}

TEST_F(TlsServerTest, AClientThatSaysNothingIsDroppedAfterTheHandshakeTimeout) {
  EchoRecorder rec;
  TlsServerOptions o = options({"127.0.0.2"});
  o.handshake_timeout = 200ms;
  auto server = TlsServer::Start(o, rec.handler());
  ASSERT_TRUE(server) << server.error().Text();
  // A plain TCP connection that sends no TLS bytes, so the server's handshake can end only by its
  // deadline. The 200 ms limit falls well within the five seconds that wait allows.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1337);
  inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto seen = rec.wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handshake_error, "timed out");
  char c;
  // Zero from recv means an orderly end of the stream, seen once the handler has returned and the
  // server has closed its side.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server
  ::close(fd);
}

TEST_F(TlsServerTest, ServesManyConnectionsAtOnce) {
  EchoRecorder rec;
  auto server = TlsServer::Start(options({"127.0.0.2"}), rec.handler());
  ASSERT_TRUE(server) << server.error().Text();
  constexpr int kConnections = 400;
  std::vector<std::unique_ptr<rpc::Transport>> open;
  // Each connection stays open while the next is dialled, so the server ends up with 400 live
  // threads at once.
  for (int i = 0; i < kConnections; ++i) {
    auto conn = cryptoutil::Dial("127.0.0.2:1337", *client_config_);
    ASSERT_TRUE(conn) << i << ": " << conn.error().Text();
    open.push_back(std::move(*conn));
  }
  // All of them are served at the same time.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kConnections; ++i) {
    // The index is captured by value because the loop moves on while the tasks run. Each
    // connection sends its own number, 37 sending "37", so an answer on the wrong connection would
    // show.
    answers.push_back(std::async(std::launch::async, [&, i] { return echo(*open[size_t(i)], std::to_string(i)); }));
  }
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(answers[size_t(i)].get(), std::to_string(i));
  // Closing the clients ends the echo loops, so the server's threads can finish by themselves.
  open.clear();
  server->reset();  // waits for every connection's thread
}

}  // namespace
}  // namespace zembrant::portalsim
