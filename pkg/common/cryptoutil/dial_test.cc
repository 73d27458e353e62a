/*
 * Runs Dial against test servers on loopback addresses and checks what each side saw: the client's
 * data or one-line error, and the server's record of the handshake. The suite makes its
 * certificates and the verifying client configuration once; each test then starts a server with
 * serve(), dials it and reads the echo through readSome(). Most server certificates come from
 * agentCert(), which by default signs with the CA that the client configuration trusts. Error
 * texts are compared closely, so a change of wording in the dialling or stream code shows up here.
 */
#include "pkg/common/cryptoutil/dial.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/test_files.h"
#include "pkg/common/cryptoutil/tls.h"
#include "tests/tls/netns.h"
#include "tests/tls/test_server.h"
#include "tools/certgen/certgen.h"

namespace zembrant::cryptoutil {
namespace {

using namespace std::chrono_literals;
using tlstest::ServerOptions;
using tlstest::TestServer;
using Mode = ServerOptions::Mode;

constexpr const char* kAgent = "127.0.0.2";
constexpr const char* kAgentAddress = "127.0.0.2:1337";

X509Ptr parsePem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Does a single Read of up to 256 bytes and turns a failure into text starting with "error: ", so
// that a test can compare data and failures alike as one string.
std::string readSome(rpc::Transport& t) {
  char buf[256];
  base::Result<size_t> n = t.Read(buf, sizeof buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(buf, *n);
}

// The shared objects are static because gtest makes a new fixture object for each test; only
// SetUpTestSuite and TearDownTestSuite create and free them.
class DialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On failure the reason stays in why_ and nothing else is made; SetUp then skips each test
    // before its body can touch the null pointers.
    if (!tlstest::EnterPrivateNetwork(&why_)) return;
    ca_ = new certgen::Issued(certgen::NewCA().value());
    other_ca_ = new certgen::Issued(certgen::NewCA("other CA").value());
    client_ = new certgen::Issued(certgen::NewClient(*ca_).value());
    dir_ = new TempDir();
    auto config = ClientTLSConfig(dir_->Write("ca.crt", ca_->cert_pem), dir_->Write("cert.crt", client_->cert_pem),
                                  dir_->Write("key.key", client_->key_pem));
    ASSERT_TRUE(config) << config.error().Text();
    client_config_ = new std::shared_ptr<const TLSConfig>(*config);
  }
  static void TearDownTestSuite() {
    delete client_config_;
    delete dir_;
    delete client_;
    delete other_ca_;
    delete ca_;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << "needs a private network namespace: " << why_;
  }

  // Issues a server certificate for `ips`, signed by the suite's CA when `ca` is null. A negative
  // `not_after` makes one that has already expired: with -1 h the start moves to -25 h, which
  // keeps the validity period in order, a day long and wholly in the past.
  static certgen::Issued agentCert(std::vector<std::string> ips, const certgen::Issued* ca = nullptr,
                                   certgen::Usage usage = certgen::Usage::kServer,
                                   std::chrono::seconds not_after = std::chrono::hours(24)) {
    certgen::Options o;
    o.common_name = "agent";
    o.ip_sans = std::move(ips);
    o.usage = usage;
    o.not_after = not_after;
    if (not_after < std::chrono::seconds(0)) o.not_before = not_after - std::chrono::hours(24);
    return certgen::Issue(o, ca != nullptr ? ca : ca_).value();
  }

  // Options without a certificate get one valid for their own address, so a test that cares only
  // about the server's behaviour can leave it out. A server that does not start is recorded as a
  // failure and gives null, since a fatal assertion cannot be used in a function that returns a
  // value.
  static std::unique_ptr<TestServer> serve(ServerOptions o) {
    if (o.cert_pem.empty()) {
      certgen::Issued agent = agentCert({o.ip});
      o.cert_pem = agent.cert_pem;
      o.key_pem = agent.key_pem;
    }
    auto server = TestServer::Start(std::move(o));
    EXPECT_TRUE(server) << server.error().Text();
    return server ? std::move(*server) : nullptr;
  }
  static ServerOptions agentOptions(const certgen::Issued& cert) {
    ServerOptions o;
    o.ip = kAgent;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    return o;
  }

  static const TLSConfig& client() { return **client_config_; }
  // Builds a new configuration on each call, where client() hands out the one shared by the suite.
  static std::shared_ptr<const TLSConfig> insecure() { return InsecureTLSConfig().value(); }

  static inline std::string why_;
  static inline certgen::Issued* ca_;
  static inline certgen::Issued* other_ca_;
  static inline certgen::Issued* client_;
  static inline TempDir* dir_;
  static inline std::shared_ptr<const TLSConfig>* client_config_;
};

TEST_F(DialTest, AcceptsAgentCertifiedForTheDialledAddressAndCarriesData) {
  // The dialled address is the second of two, so a match on any of the certificate's addresses has
  // to be enough.
  auto server = serve(agentOptions(agentCert({"10.9.9.9", kAgent})));
  auto conn = Dial(kAgentAddress, client());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write("ping"));
  EXPECT_EQ(readSome(**conn), "ping");
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());  // idempotent
  auto seen = server->waitSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handshake_error, "");
  EXPECT_EQ(seen[0].client_cert_pem, "");  // not asked for
}

TEST_F(DialTest, ClientHelloOffersOnlyTLS13AndX25519WithoutServerNameOrALPN) {
  auto server = serve(agentOptions(agentCert({kAgent})));
  // Both profiles go through the same checks below, because the hello must not differ in what it
  // offers.
  for (const auto& config : {*client_config_, insecure()}) {
    ASSERT_TRUE(Dial(kAgentAddress, *config));
  }
  auto seen = server->waitSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const tlstest::Seen& s : seen) {
    // Whole lists are compared, so an extra version or group fails the test just as a missing one
    // does.
    EXPECT_EQ(s.supported_versions, std::vector<int>{0x0304});
    EXPECT_EQ(s.supported_groups, std::vector<int>{29});
    EXPECT_EQ(s.key_share_groups, std::vector<int>{29});
    EXPECT_FALSE(s.has_server_name);
    // The three TLS 1.3 suites, beside the renegotiation signalling value
    // OpenSSL always adds (it names no cipher).
    std::vector<int> suites = s.cipher_suites;
    std::erase(suites, 0x00ff);
    // Sorted so that the check is about which suites are offered, not their order of preference.
    std::sort(suites.begin(), suites.end());
    EXPECT_EQ(suites, (std::vector<int>{0x1301, 0x1302, 0x1303}));
    for (int ext : s.extensions) {
      EXPECT_NE(ext, 16) << "ALPN";
      EXPECT_NE(ext, 35) << "session ticket";
      EXPECT_NE(ext, 41) << "pre-shared key";
    }
  }
}

TEST_F(DialTest, RejectsAgentsTheClientProfileMustNotTrust) {
  // Each certificate is wrong in one respect only, so the expected text shows which check refused
  // it. The case with ten addresses expects the first eight and then "...", which pins the limit
  // on how many the message lists.
  struct Case {
    const char* name;
    certgen::Issued cert;
    std::string want;
  } cases[] = {
      {"another IP", agentCert({"127.0.0.9", "10.0.0.2"}),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: IP address mismatch "
       "(the certificate is valid for 127.0.0.9, 10.0.0.2, not 127.0.0.2)"},
      {"many other IPs", agentCert({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                                     "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"}),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: IP address mismatch (the certificate is valid "
       "for 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7, 10.0.0.8, ..., not 127.0.0.2)"},
      {"no IP at all", agentCert({}),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: IP address mismatch "
       "(the certificate names no IP address, not 127.0.0.2)"},
      {"expired", agentCert({kAgent}, nullptr, certgen::Usage::kServer, -std::chrono::hours(1)),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: certificate has expired (not after "},
      {"another CA", agentCert({kAgent}, other_ca_),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: unable to get local issuer certificate "
       "(issuer CN=other CA is not in the CA file)"},
      {"client usage only", agentCert({kAgent}, nullptr, certgen::Usage::kClient),
       "tls handshake with 127.0.0.2:1337: certificate verify failed: unsuitable certificate purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(agentOptions(c.cert));
    auto conn = Dial(kAgentAddress, client());
    ASSERT_FALSE(conn);
    // Only the start is compared, because the text for the expired certificate goes on with a date
    // that changes from run to run.
    EXPECT_EQ(conn.error().Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(conn.error().Text().find('\n'), std::string::npos);
    // The insecure profile checks none of this.
    auto open = Dial(kAgentAddress, *insecure());
    ASSERT_TRUE(open) << open.error().Text();
    ASSERT_TRUE((*open)->Write("x"));
    EXPECT_EQ(readSome(**open), "x");
  }
}

TEST_F(DialTest, BothProfilesFailAgentsWithoutTLS13OrX25519) {
  ServerOptions tls12 = agentOptions(agentCert({kAgent}));
  // The highest version here, 0x0303, is just below the 0x0304 that the client offers, so the two
  // sides have no version in common.
  tls12.min_version = 0x0301;
  tls12.max_version = 0x0303;
  ServerOptions p256 = agentOptions(agentCert({kAgent}));
  // The version matches in this case, but neither group is one the client offers.
  p256.groups = "P-256:P-384";
  struct Case {
    const char* name;
    ServerOptions options;
    std::string want;
  } cases[] = {
      {"TLS 1.2 only", tls12, "tls handshake with 127.0.0.2:1337: remote error: protocol version"},
      {"no X25519", p256, "tls handshake with 127.0.0.2:1337: remote error: handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.options);
    // The expected text is the same for both profiles: version and group are settled before any
    // certificate is sent, so whether the client verifies makes no difference.
    for (const auto& config : {*client_config_, insecure()}) {
      auto conn = Dial(kAgentAddress, *config);
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.want);
    }
  }
}

TEST_F(DialTest, InsecureProfilePresentsAFreshCertificateEachTime) {
  ServerOptions o = agentOptions(agentCert({kAgent}));
  o.client_cert = ServerOptions::ClientCert::kRequest;
  auto server = serve(o);
  // insecure() is called inside the loop, so each dial has a configuration, and with it a
  // certificate, of its own.
  for (int i = 0; i < 2; ++i) {
    auto conn = Dial(kAgentAddress, *insecure());
    ASSERT_TRUE(conn) << conn.error().Text();
    // A TLS 1.3 client finishes its handshake before the server has read the client certificate.
    // The echo proves that the server got past that point.
    ASSERT_TRUE((*conn)->Write("x"));
    EXPECT_EQ(readSome(**conn), "x");
  }
  auto seen = server->waitSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].client_cert_pem, seen[1].client_cert_pem);
  for (const tlstest::Seen& s : seen) {
    // An empty or unreadable PEM text gives null here, and the assertion then shows the server's
    // handshake error.
    X509Ptr cert = parsePem(s.client_cert_pem);
    ASSERT_TRUE(cert) << s.handshake_error;
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
  }
}

TEST_F(DialTest, AgentThatVerifiesClientsRejectsTheGeneratedCertificate) {
  ServerOptions o = agentOptions(agentCert({kAgent}));
  o.client_cert = ServerOptions::ClientCert::kRequire;
  o.client_ca_pem = ca_->cert_pem;
  auto server = serve(o);
  // TLS 1.3 clients learn of the rejection on their first read.
  auto conn = Dial(kAgentAddress, *insecure());
  // Dial succeeds although the server will refuse the certificate, since the refusal can arrive
  // only after the client's side is done.
  ASSERT_TRUE(conn) << conn.error().Text();
  (void)(*conn)->Write("x");
  std::string got = readSome(**conn);
  // A search limited to position 0 is a prefix test; which alert the server picks is left open.
  EXPECT_EQ(got.rfind("error: read 127.0.0.2:1337: remote error: ", 0), 0u) << got;
  EXPECT_NE(server->waitSeen(1).at(0).handshake_error, "");

  // The client profile's certificate passes.
  auto good = Dial(kAgentAddress, client());
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_TRUE((*good)->Write("y"));
  EXPECT_EQ(readSome(**good), "y");
  // The refused connection is entry 0 and the good one entry 1. Certificates are compared after
  // parsing, so the layout of the PEM text does not matter.
  auto seen = server->waitSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(X509_cmp(parsePem(seen[1].client_cert_pem).get(), parsePem(client_->cert_pem).get()), 0);
}

TEST_F(DialTest, ClientCertificateIsSentOnlyWhenTheRequestAdmitsItsIssuer) {
  struct Case {
    const char* name;
    std::string ca_names;
    bool sent;
  } cases[] = {
      {"no authorities named", "", true},
      {"our CA named", ca_->cert_pem, true},
      {"only another CA named", other_ca_->cert_pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = agentOptions(agentCert({kAgent}));
    o.client_cert = ServerOptions::ClientCert::kRequest;
    o.ca_names_pem = c.ca_names;
    auto server = serve(o);
    auto conn = Dial(kAgentAddress, client());
    // The dial must succeed in all three cases: the server requests a certificate without
    // requiring it, so an empty answer is accepted.
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write("x"));
    EXPECT_EQ(readSome(**conn), "x");
    auto seen = server->waitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(!seen[0].client_cert_pem.empty(), c.sent);
  }
}

TEST_F(DialTest, CaFileWithoutUsableCertificatesFailsEveryHandshake) {
  TempDir dir;
  // The CA file holds a key and no certificate. Loading it still succeeds, and the lack of roots
  // shows only when a server's chain is checked.
  auto config = ClientTLSConfig(dir.Write("ca.crt", ca_->key_pem), dir.Write("c.crt", client_->cert_pem),
                                dir.Write("c.key", client_->key_pem));
  ASSERT_TRUE(config) << config.error().Text();
  auto server = serve(agentOptions(agentCert({kAgent})));
  auto conn = Dial(kAgentAddress, **config);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "tls handshake with 127.0.0.2:1337: certificate verify failed: unable to get local issuer certificate "
            "(issuer CN=zembrant test CA is not in the CA file)");
}

TEST_F(DialTest, CaFileWithAKeyBlockBesideTheCertificateStillVerifies) {
  TempDir dir;
  // The certificate stands between two key blocks, so the loader must pass over a block of another
  // type and keep reading.
  auto config = ClientTLSConfig(dir.Write("ca.crt", ca_->key_pem + ca_->cert_pem + other_ca_->key_pem),
                                dir.Write("c.crt", client_->cert_pem), dir.Write("c.key", client_->key_pem));
  ASSERT_TRUE(config) << config.error().Text();
  auto server = serve(agentOptions(agentCert({kAgent})));
  auto conn = Dial(kAgentAddress, **config);
  EXPECT_TRUE(conn) << conn.error().Text();
}

TEST_F(DialTest, ChainsThroughAnIntermediateToAnyCertificateOfTheCaFile) {
  certgen::Options o;
  o.common_name = "intermediate";
  o.is_ca = true;
  certgen::Issued intermediate = certgen::Issue(o, ca_).value();
  certgen::Issued leaf = agentCert({kAgent}, &intermediate);
  ServerOptions with_chain = agentOptions(leaf);
  // The leaf stays first and its issuer follows, the order in which a server sends its chain.
  with_chain.cert_pem += intermediate.cert_pem;

  TempDir dir;
  const std::string cert = dir.Write("c.crt", client_->cert_pem);
  const std::string key = dir.Write("c.key", client_->key_pem);
  auto root_only = ClientTLSConfig(dir.Write("root.crt", ca_->cert_pem), cert, key).value();
  auto intermediate_only = ClientTLSConfig(dir.Write("inter.crt", intermediate.cert_pem), cert, key).value();
  {
    auto server = serve(with_chain);
    EXPECT_TRUE(Dial(kAgentAddress, *root_only));
    // The intermediate is not self-signed, so this passes only because the client context lets any
    // certificate of the CA file end a chain.
    EXPECT_TRUE(Dial(kAgentAddress, *intermediate_only));
  }
  {
    auto server = serve(agentOptions(leaf));  // the leaf alone
    // Now nothing links the leaf to the root: the server does not send the intermediate and this
    // client does not have it.
    auto conn = Dial(kAgentAddress, *root_only);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(),
              "tls handshake with 127.0.0.2:1337: certificate verify failed: unable to get local issuer certificate "
              "(issuer CN=intermediate is not in the CA file)");
    EXPECT_TRUE(Dial(kAgentAddress, *intermediate_only));
  }
}

TEST_F(DialTest, BrokenAgentsFailWithinTheBoundInOneLine) {
  // The same 300 ms bound runs out in two places. Dropped SYNs use it up while connecting, giving
  // the "dial tcp" prefix; a stalled server uses it up in the handshake, giving the TLS one.
  struct Case {
    const char* name;
    Mode mode;
    std::string want;
  } cases[] = {
      {"stall mid-handshake", Mode::kStall, "tls handshake with 127.0.0.2:1337: timed out after 300ms"},
      {"reset", Mode::kReset, "tls handshake with 127.0.0.2:1337: connection reset by peer"},
      {"hang-up", Mode::kHangUpEarly, "tls handshake with 127.0.0.2:1337: connection closed by peer"},
      {"garbage", Mode::kGarbage, "tls handshake with 127.0.0.2:1337: wrong version number"},
      {"SYNs dropped", Mode::kNoAccept, "dial tcp 127.0.0.2:1337: connect: timed out after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.ip = kAgent;
    o.mode = c.mode;
    auto server = serve(o);
    auto start = std::chrono::steady_clock::now();
    auto conn = Dial(kAgentAddress, client(), 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
    // Loose enough for a slow machine, yet well under the default of 10 s, so ignoring the timeout
    // argument would be caught.
    EXPECT_LT(took, 2s);
  }
}

TEST_F(DialTest, ManyConnectionsShareOneConfiguration) {
  auto server = serve(agentOptions(agentCert({kAgent})));
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // Threads only count their successes, 10 each and 160 in all; the checks are made on the main
    // thread.
    done.push_back(std::async(std::launch::async, [] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        auto conn = Dial(kAgentAddress, client());
        if (conn && (*conn)->Write("z") && readSome(**conn) == "z") ++ok;
      }
      return ok;
    }));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), kEach);
}

TEST_F(DialTest, ConnectFailuresAndBadAddressesNameTheAddress) {
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"127.0.0.3:1337", "dial tcp 127.0.0.3:1337: connect: connection refused"},
      {"10.255.0.1:1337", "dial tcp 10.255.0.1:1337: connect: network is unreachable"},
      {":1337", "dial tcp :1337: no IP address before the port"},
      {"127.0.0.3", "dial tcp 127.0.0.3: missing port in address"},
      {"127.0.0.3:http", "dial tcp 127.0.0.3:http: invalid port \"http\""},
      {"127.0.0.3:0", "dial tcp 127.0.0.3:0: invalid port \"0\""},
      {"agent.example:1337", "dial tcp agent.example:1337: \"agent.example\" is not an IP address"},
      {"[::1]:1337", "dial tcp [::1]:1337: connect: connection refused"},
  };
  for (const Case& c : cases) {
    auto conn = Dial(c.address, client());
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().Text(), c.want);
  }
}

TEST_F(DialTest, EndOfStreamReadsEof) {
  for (Mode mode : {Mode::kCloseNotify, Mode::kHangUp}) {
    ServerOptions o = agentOptions(agentCert({kAgent}));
    o.mode = mode;
    auto server = serve(o);
    auto conn = Dial(kAgentAddress, client());
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(readSome(**conn), "error: EOF");
    // The end must be lasting: a second read reports it again and does not block or turn into
    // another error.
    EXPECT_EQ(readSome(**conn), "error: EOF");
  }
}

TEST_F(DialTest, AResetAfterTheHandshakeIsAReadError) {
  ServerOptions o = agentOptions(agentCert({kAgent}));
  o.mode = Mode::kResetAfter;
  auto server = serve(o);
  auto conn = Dial(kAgentAddress, client());
  ASSERT_TRUE(conn) << conn.error().Text();
  // Unlike an orderly end, a reset may have cut data off, so it must not be reported as EOF.
  EXPECT_EQ(readSome(**conn), "error: read 127.0.0.2:1337: connection reset by peer");
}

TEST_F(DialTest, CloseUnblocksAReadInAnotherThread) {
  auto server = serve(agentOptions(agentCert({kAgent})));
  auto conn = Dial(kAgentAddress, client());
  ASSERT_TRUE(conn) << conn.error().Text();
  rpc::Transport& t = **conn;
  auto reader = std::async(std::launch::async, [&t] { return readSome(t); });
  // The server sends nothing until it is written to, so a reader still waiting after 50 ms is
  // blocked inside Read when Close is called.
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // blocked: nothing to read
  ASSERT_TRUE(t.Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "error: read 127.0.0.2:1337: use of closed network connection");
  EXPECT_EQ(t.Write("late").error().Text(), "write 127.0.0.2:1337: use of closed network connection");
}

TEST_F(DialTest, OneReaderAndOneWriterAtOnceKeepTheStreamIntact) {
  auto server = serve(agentOptions(agentCert({kAgent})));
  auto conn = Dial(kAgentAddress, client());
  ASSERT_TRUE(conn) << conn.error().Text();
  rpc::Transport& t = **conn;
  constexpr size_t kTotal = 4 << 20;  // more than the socket buffers hold
  std::string data(kTotal, '\0');
  // Neighbouring bytes differ (the first three are 0, 221 and 187), so lost, repeated or swapped
  // pieces show up in the final comparison.
  for (size_t i = 0; i < kTotal; ++i) data[i] = char((i * 7919) >> 3);
  // The server echoes, so writing has to overlap with reading: with nobody draining the echo, the
  // buffers would fill in both directions and the writes would stall.
  auto writer = std::async(std::launch::async, [&] {
    // The total is not a multiple of 100,000: substr cuts the 42nd and last piece to 94,304 bytes.
    for (size_t off = 0; off < kTotal; off += 100'000) {
      if (!t.Write(std::string_view(data).substr(off, 100'000))) return false;
    }
    return true;
  });
  std::string got;
  // The size differs from that of the writes, so reads do not line up with the pieces written, and
  // a read may return less than it asks for.
  std::vector<char> buf(70'000);
  while (got.size() < kTotal) {
    base::Result<size_t> n = t.Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Text();
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(writer.get());
  // A plain comparison, because EXPECT_EQ would print the contents of both 4 MiB strings on a
  // mismatch.
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace zembrant::cryptoutil
