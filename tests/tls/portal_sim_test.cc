// The portal-sim executable end to end: the real dialler, the RPC client
// and the portal stubs against it, in a private network namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/common/base/context.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/test_files.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/rpc/connection.h"
#include "proto/portal/client.h"
#include "tests/tls/netns.h"
#include "tools/certgen/certgen.h"

namespace zembrant::tlstest {
namespace {

using namespace std::chrono_literals;

class PortalSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip leaves SetUp here and the test body does not run. TearDown still does, and finds pid_
    // at -1, so stop() has nothing to do.
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << "needs a private network namespace: " << why;
    const char* bin = std::getenv("ZEMBRANT_BIN");
    ASSERT_NE(bin, nullptr) << "ZEMBRANT_BIN names the directory of portal-sim";
    bin_ = bin;
    ca_ = certgen::NewCA().value();
    client_ = certgen::NewClient(ca_).value();
    ca_path_ = dir_.Write("ca.crt", ca_.cert_pem);
    // The key goes to disk because start() hands the child both CA files by path.
    dir_.Write("ca.key", ca_.key_pem);
    auto config = cryptoutil::ClientTLSConfig(ca_path_, dir_.Write("cert.crt", client_.cert_pem),
                                              dir_.Write("key.key", client_.key_pem));
    ASSERT_TRUE(config) << config.error().Text();
    client_config_ = *config;
  }
  void TearDown() override { stop(); }

  void start(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_ + "/portal-sim", "--ca-cert", dir_.Path("ca.crt"), "--ca-key",
                                     dir_.Path("ca.key"), "--ready-file", dir_.Path("ready"), "--record",
                                     dir_.Path("record")};
    // The caller's arguments follow the fixed ones, so a test adds its own flags first and then
    // the addresses with their behaviours.
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> c;
      // The pointers refer into argv, whose strings the child has as its own copy after fork.
      // execv needs the closing null entry.
      for (std::string& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      execv(c[0], c.data());
      // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
      // the stream buffers inherited from the test process.
      _exit(127);
    }
    // Polls for the ready file up to 400 times with 10 ms between tries, so a child that never
    // starts costs about four seconds.
    for (int i = 0; i < 400 && !std::ifstream(dir_.Path("ready")).good(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::ifstream(dir_.Path("ready")).good()) << "portal-sim did not get ready";
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the call from TearDown after a test's own stop() returns at
    // once and signals no stale pid.
    pid_ = -1;
    // The child must handle SIGTERM and exit with 0. Death by the signal itself fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.Path("record"));
    // The record file holds one JSON object per line. A malformed line makes parse throw, which
    // fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  base::Result<portal::CommandResponse> runCommand(const cryptoutil::TLSConfig& config, const std::string& address,
                                                   std::chrono::milliseconds deadline = 10s) {
    auto transport = cryptoutil::Dial(address, config);
    if (!transport) return base::Fail(transport.error());
    rpc::RpcConnection connection(std::move(*transport));
    portal::PortalClient client(connection);
    portal::CommandRequest request;
    request.set_name("uptime");
    request.add_args("-a");
    auto ctx = base::Context::WithTimeout(deadline);
    auto response = client.RunCommand(ctx, request);
    ctx->Cancel();
    (void)connection.Close();
    return response;
  }

  std::string bin_;
  cryptoutil::TempDir dir_;
  certgen::Issued ca_, client_;
  std::string ca_path_;
  std::shared_ptr<const cryptoutil::TLSConfig> client_config_;
  pid_t pid_ = -1;
};

TEST_F(PortalSimTest, AnswersEachAddressWithItsBehaviourAndRecordsTheClientCertificate) {
  start({"--client-cert", "require", "--client-ca", ca_path_, "127.0.0.2", "127.0.0.3=error=7:denied",
         "127.0.0.4=silent"});

  auto answered = runCommand(*client_config_, "127.0.0.2:1337");
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->message(), "ran: uptime -a");

  auto refused = runCommand(*client_config_, "127.0.0.3:1337");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("denied"), std::string::npos) << refused.error().Text();

  // The silent address never answers, so the short deadline ends the call. With the default this
  // step would take ten seconds.
  auto silent = runCommand(*client_config_, "127.0.0.4:1337", 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "context deadline exceeded");

  // The generated certificate is no verified client certificate.
  auto insecure = cryptoutil::InsecureTLSConfig().value();
  auto rejected = runCommand(*insecure, "127.0.0.2:1337");
  ASSERT_FALSE(rejected);
  // (It names authorities, and the generated certificate has no issuer
  // among them: an empty certificate goes out. The transport's own texts
  // for this are checked with the dialler.)

  stop();
  std::vector<nlohmann::json> lines = records();
  // One record is expected for each of the four calls above, including the one that timed out and
  // the one whose handshake failed.
  ASSERT_EQ(lines.size(), 4u);
  std::map<std::string, nlohmann::json> by_outcome;
  int with_cert = 0;
  for (const nlohmann::json& line : lines) {
    if (!line["client_cert"].is_null()) {
      ++with_cert;
      EXPECT_EQ(line["client_cert"]["subject"], "/CN=zembrant test client");
    }
  }
  // The three calls with client_config_ presented the issued certificate. The insecure one must be
  // recorded with a null client_cert.
  EXPECT_EQ(with_cert, 3);
  bool saw_rejection = false;
  for (const nlohmann::json& line : lines) {
    // Records are told apart by their handshake error and not by position, so the test does not
    // depend on the order in which they were written. A rejected connection never got as far as a
    // request, so only its address is checked.
    if (line["handshake_error"] != "") {
      saw_rejection = true;
      EXPECT_EQ(line["local"], "127.0.0.2:1337");
    } else {
      EXPECT_EQ(line["path"], "/portal.Portal/RunCommand");
      EXPECT_EQ(line["name"], "uptime");
      EXPECT_EQ(line["args"], nlohmann::json::array({"-a"}));
    }
  }
  EXPECT_TRUE(saw_rejection);
}

// Here the certificate is requested but not required, and no client CA is given, so the self-made
// certificate of the insecure profile gets through and is recorded.
TEST_F(PortalSimTest, RequestedCertificateOfTheInsecureProfileIsRecordedFreshEachTime) {
  start({"--client-cert", "request", "127.0.0.2"});
  for (int i = 0; i < 2; ++i) {
    auto insecure = cryptoutil::InsecureTLSConfig().value();
    auto answered = runCommand(*insecure, "127.0.0.2:1337");
    ASSERT_TRUE(answered) << answered.error().Text();
  }
  stop();
  std::vector<nlohmann::json> lines = records();
  ASSERT_EQ(lines.size(), 2u);
  for (const nlohmann::json& line : lines) {
    ASSERT_FALSE(line["client_cert"].is_null());
    EXPECT_EQ(line["client_cert"]["serial"], "1");
    EXPECT_EQ(line["client_cert"]["subject"], "");
  }
  // Serial and subject are the same in both records, so the fingerprint is what shows that each
  // InsecureTLSConfig() call made a new certificate.
  EXPECT_NE(lines[0]["client_cert"]["sha256"], lines[1]["client_cert"]["sha256"]);
}

}  // namespace
}  // namespace zembrant::tlstest
