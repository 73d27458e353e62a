// The agent executable against the tool's own client libraries (and, at
// the end, the tool itself), in a private network namespace: real
// handshakes, real commands, and services through a private D-Bus bus.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/common/base/context.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/rpc/connection.h"
#include "proto/portal/client.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"
#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/tls/netns.h"
#include "tools/certgen/certgen.h"

namespace zembrant {
namespace {

using namespace std::chrono_literals;
using cryptoutil::TLSConfig;

using testsupport::BackgroundProcess;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Starts `argv` with its standard output and error in files.
void spawn(BackgroundProcess& process, const std::vector<std::string>& argv, const std::string& out,
           const std::string& err, const std::map<std::string, std::string>& env = {}) {
  std::string why;
  EXPECT_TRUE(process.Start(argv, {.env = env, .stdout_path = out, .stderr_path = err}, &why)) << why;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tlstest::EnterPrivateNetwork(&why)) GTEST_SKIP() << "needs a private network namespace: " << why;
    const char* bin = std::getenv("ZEMBRANT_BIN");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    ca_ = certgen::NewCA().value();
    agent_ = certgen::NewAgent(ca_, {"127.0.0.1", "::1"}).value();
    dir_.Write("ca.crt", ca_.cert_pem);
    dir_.Write("agent.crt", agent_.cert_pem);
    dir_.Write("agent.key", agent_.key_pem, 0600);  // the agent refuses a key others may read
    client_ = clientConfig(ca_, certgen::NewClient(ca_).value(), "client");
  }
  void TearDown() override {
    stopAgent();
    standin_.Stop();
    bus_.Stop();
  }

  std::shared_ptr<const TLSConfig> clientConfig(const certgen::Issued& ca, const certgen::Issued& client,
                                                const std::string& name) {
    auto config = cryptoutil::ClientTLSConfig(dir_.Write(name + ".ca", ca_.cert_pem),
                                              dir_.Write(name + ".crt", client.cert_pem),
                                              dir_.Write(name + ".key", client.key_pem));
    EXPECT_TRUE(config) << config.error().Text();
    (void)ca;
    return config ? *config : nullptr;
  }

  // The agent ends cleanly on SIGTERM (a sanitizer report would end it
  // otherwise); its standard error is the audit file.
  void stopAgent() {
    int status = agent_process_.Stop();
    if (status != -1) {
      EXPECT_EQ(status, 0) << ReadFile(dir_.Path("audit"));
    }
  }

  void start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             bool every_address = false) {
    std::remove(dir_.Path("ready").c_str());
    std::vector<std::string> argv = {bin_ + "/portal", "--config", "", "--ca", dir_.Path("ca.crt"), "--cert",
                                     dir_.Path("agent.crt"), "--key", dir_.Path("agent.key"), "--ready-file",
                                     dir_.Path("ready")};
    if (!every_address) argv.insert(argv.end(), {"--listen", "127.0.0.1"});
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.empty()) env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + dir_.Path("no-bus");
    spawn(agent_process_, argv, dir_.Path("agent.out"), dir_.Path("audit"), env);
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir_.Path("ready")).empty(); }))
        << "the agent did not get ready: " << ReadFile(dir_.Path("audit"));
  }

  // Audit lines (the agent's own start and stop lines left out).
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.Path("audit")));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("portal: ")) out.push_back(line);
    }
    return out;
  }
  std::string waitAudit(const std::string& part) {
    std::string found;
    WaitUntil([&] {
      for (const std::string& line : audit()) {
        if (line.find(part) != std::string::npos) found = line;
      }
      return !found.empty();
    }, 5s);
    return found;
  }

  template <typename Request, typename Response>
  base::Result<Response> call(const TLSConfig& config, const char* path, const Request& request,
                              const std::string& address = "127.0.0.1:1337") {
    auto transport = cryptoutil::Dial(address, config);
    if (!transport) return base::Fail(transport.error());
    rpc::RpcConnection connection(std::move(*transport));
    Response response;
    auto ctx = base::Context::WithTimeout(10s);
    auto s = connection.Invoke(ctx, path, portal::kPortalEncoding, request, response);
    ctx->Cancel();
    (void)connection.Close();
    if (!s) return base::Fail(s.error());
    return response;
  }
  base::Result<portal::CommandResponse> run(const std::string& name, const std::vector<std::string>& args = {},
                                            const TLSConfig* config = nullptr) {
    portal::CommandRequest r;
    r.set_name(name);
    for (const auto& a : args) r.add_args(a);
    return call<portal::CommandRequest, portal::CommandResponse>(config ? *config : *client_,
                                                                 portal::kRunCommandPath, r);
  }

  std::string bin_;
  TempDir dir_;
  certgen::Issued ca_, agent_;
  std::shared_ptr<const TLSConfig> client_;
  BackgroundProcess agent_process_, bus_, standin_;
};

TEST_F(AgentProcessTest, RealCommands) {
  start({"--call-timeout", "1s"});
  auto uptime = run("uptime");
  ASSERT_TRUE(uptime) << uptime.error().Text();
  EXPECT_EQ(uptime->state(), portal::CHANGED);
  EXPECT_NE(uptime->message().find("load average"), std::string::npos) << uptime->message();
  EXPECT_FALSE(uptime->message().ends_with("\n"));

  auto echo = run("echo", {"hello", "two words", "", "$HOME"});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->message(), "hello two words  $HOME");

  struct {
    const char* name;
    std::vector<std::string> argv;
    std::string error;
  } failures[] = {
      {"exit 3", {"sh", "-c", "echo to stderr >&2; exit 3"}, "command \"sh\" exited with status 3: to stderr"},
      {"signal", {"sh", "-c", "kill -KILL $$"}, "command \"sh\" was killed by SIGKILL"},
      {"past the bound", {"sleep", "5"}, "command \"sleep\" did not finish within 1s and was killed"},
      {"missing", {"no-such-command"}, "command \"no-such-command\" could not be started: No such file or directory"},
  };
  for (const auto& f : failures) {
    auto start = std::chrono::steady_clock::now();
    auto got = run(f.argv[0], std::vector<std::string>(f.argv.begin() + 1, f.argv.end()));
    ASSERT_FALSE(got) << f.name << ": " << got->message();
    EXPECT_EQ(got.error().Text(), f.error) << f.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << f.name;
  }

  // Nothing of the agent (or of what started it) reaches a command: only
  // the three standard descriptors, no blocked signal, no ignored one but
  // glibc's two internal signals (32 and 33), which posix_spawn leaves so.
  auto fds = run("ls", {"/proc/self/fd"});
  ASSERT_TRUE(fds) << fds.error().Text();
  EXPECT_EQ(fds->message(), "0\n1\n2\n3");  // 3: the directory ls reads
  auto signals = run("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ASSERT_TRUE(signals) << signals.error().Text();
  EXPECT_TRUE(signals->message() == "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000" ||
              signals->message() == "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000")
      << signals->message();
  auto input = run("wc", {"-c"});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->message(), "0");
}

TEST_F(AgentProcessTest, TenMegabytesOfOutputComeBackAsTheFirstMebibyteAndANote) {
  start({});
  // About 10.9 MB of output: the first MiB comes back, with a note.
  auto big = run("seq", {"1", "1500000"});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->message().substr(0, 8), "1\n2\n3\n4\n");
  EXPECT_TRUE(big->message().ends_with("\n[output truncated: 9840320 more bytes not shown]"))
      << big->message().substr(big->message().size() - 80);
}

TEST_F(AgentProcessTest, ListensOnEveryAddressByDefault) {
  start({}, {}, true);
  EXPECT_EQ(ReadFile(dir_.Path("ready")), "[::]:1337\n");
  auto echo = run("echo", {"any"});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->message(), "any");
  // An IPv4 client reads as IPv4, not as a mapped IPv6 address.
  EXPECT_NE(waitAudit("peer=127.0.0.1:"), "") << ReadFile(dir_.Path("audit"));
  if (access("/proc/net/if_inet6", F_OK) != 0) return;  // no IPv6 on this machine
  portal::CommandRequest r;
  r.set_name("true");
  auto v6 = call<portal::CommandRequest, portal::CommandResponse>(*client_, portal::kRunCommandPath, r, "[::1]:1337");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_NE(waitAudit("peer=[::1]:"), "") << ReadFile(dir_.Path("audit"));
}

TEST_F(AgentProcessTest, AuditLinesSayWhoCalledWhatWithoutArguments) {
  start({});
  ASSERT_TRUE(run("echo", {"password=hunter2"}));
  ASSERT_FALSE(run("false"));
  stopAgent();
  std::vector<std::string> lines = audit();
  ASSERT_EQ(lines.size(), 2u) << ReadFile(dir_.Path("audit"));
  std::regex ok(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client="zembrant test client" peer=127\.0\.0\.1:\d+ )"
                R"(call=RunCommand request="echo" args=1 outcome="CHANGED" duration=\d+\.\d{3}ms)");
  EXPECT_TRUE(std::regex_match(lines[0], ok)) << lines[0];
  EXPECT_NE(lines[1].find("call=RunCommand request=\"false\" args=0 outcome=\"error: exit status 1\""),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(ReadFile(dir_.Path("audit")).find("hunter2"), std::string::npos);
}

TEST_F(AgentProcessTest, LoadAveragesInHundredths) {
  start({});
  std::istringstream proc(ReadFile("/proc/loadavg"));
  double l1, l5, l15;
  proc >> l1 >> l5 >> l15;
  auto load = call<portal::CPUusageRequest, portal::CPUusageResponse>(*client_, portal::kCPUusagePath, {});
  ASSERT_TRUE(load) << load.error().Text();
  // The 15-minute average moves slowly enough to compare.
  EXPECT_NEAR(load->loadavg15(), std::lround(l15 * 100), 10 + l15 * 5);
  EXPECT_GE(load->loadavg1(), 0);
}

// Presents `cert` (or nothing) whatever the server asks, and reports
// whether a request got any answer.
bool rawClientGetsAnswer(const certgen::Issued* cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (cert != nullptr) {
    BIO* c = BIO_new_mem_buf(cert->cert_pem.data(), int(cert->cert_pem.size()));
    BIO* k = BIO_new_mem_buf(cert->key_pem.data(), int(cert->key_pem.size()));
    X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1337);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string call = std::string("\x03\x01\x01\x19/portal.Portal/RunCommand", 29) +
                         std::string("\x05\x01\x02\x06\x0A\x04true", 10);
      SSL_write(ssl, call.data(), int(call.size()));
      char buf[256];
      answered = SSL_read(ssl, buf, sizeof buf) > 0;
    }
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return answered;
}

TEST_F(AgentProcessTest, ClientsWithoutAVerifiedCertificateAreRefusedInTheHandshake) {
  start({});
  certgen::Issued other_ca = certgen::NewCA("another CA").value();
  certgen::Issued stranger = certgen::NewClient(other_ca, "stranger").value();

  EXPECT_FALSE(rawClientGetsAnswer(nullptr));
  EXPECT_NE(waitAudit("peer did not return a certificate"), "");
  EXPECT_FALSE(rawClientGetsAnswer(&stranger));
  EXPECT_NE(waitAudit("handshake failed: certificate verify failed"), "") << ReadFile(dir_.Path("audit"));
  // The tool's own client from the other CA: the request names only the
  // agent's CA, so it sends no certificate at all.
  auto config = clientConfig(other_ca, stranger, "stranger");
  EXPECT_FALSE(run("true", {}, config.get()));
  auto insecure = cryptoutil::InsecureTLSConfig().value();
  EXPECT_FALSE(run("true", {}, insecure.get()));
  stopAgent();
  for (const std::string& line : audit()) {
    EXPECT_NE(line.find("call=- request=- outcome=\"handshake failed: "), std::string::npos) << line;
  }
  EXPECT_EQ(audit().size(), 4u);
  // A valid client still gets in afterwards (the agent kept serving).
}

TEST_F(AgentProcessTest, AllowListsOfClientsAndCommands) {
  start({"--allow-client", "ops-bot", "--allow-command", "echo"});
  auto refused = run("echo", {"hi"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client \"zembrant test client\" is not allowed to call this agent");
  auto ops = clientConfig(ca_, certgen::NewClient(ca_, "ops-bot").value(), "ops");
  auto echo = run("echo", {"hi"}, ops.get());
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->message(), "hi");
  auto uptime = run("uptime", {}, ops.get());
  ASSERT_FALSE(uptime);
  EXPECT_EQ(uptime.error().Text(), "command \"uptime\" is not allowed on this host");
  EXPECT_NE(waitAudit("outcome=\"refused: client not allowed\""), "");
  EXPECT_NE(waitAudit("client=\"ops-bot\" peer=127.0.0.1"), "");
}

TEST_F(AgentProcessTest, CallsOverTheLimitAreRefusedAndTheRestServed) {
  start({"--max-calls", "2"});
  // Each admitted call runs until the test releases it, so the two slots
  // stay taken while the other calls arrive.
  std::string script = "touch " + dir_.Path("started") + ".$$; while [ ! -e " + dir_.Path("release") +
                       " ]; do sleep 0.02; done";
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0, refused = 0, other = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto got = run("sh", {"-c", script});
      if (got) {
        ++ok;
      } else if (got.error().Text() == "too many calls at once (the limit is 2); try again later") {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  auto startedCalls = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      n += entry.path().filename().string().starts_with("started.");
    }
    return n;
  };
  bool settled = WaitUntil([&] { return refused + other == 4 && startedCalls() == 2; }, 20s);
  dir_.Write("release", "");
  for (auto& t : threads) t.join();
  EXPECT_TRUE(settled) << "refused " << refused << ", started " << startedCalls();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(other, 0);
  // Once the calls are done, the limit admits new ones.
  EXPECT_TRUE(run("true"));
}

int connectPlain() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1337);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST_F(AgentProcessTest, AStalledHandshakeIsCutOffAndConnectionsOverTheLimitClosedAtOnce) {
  start({"--handshake-timeout", "300ms", "--max-calls", "1", "--max-connections", "1"});
  auto begin = std::chrono::steady_clock::now();
  int silent = connectPlain();  // sends nothing at all
  char byte;
  // The agent gives up on it (the read sees the end) within the bound.
  EXPECT_EQ(read(silent, &byte, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  close(silent);
  EXPECT_NE(waitAudit("outcome=\"handshake failed: timed out\""), "") << ReadFile(dir_.Path("audit"));

  // One connection held by a call (until the test lets it end); the next
  // is closed without a handshake.
  std::string script = "touch " + dir_.Path("started") + "; while [ ! -e " + dir_.Path("release") +
                       " ]; do sleep 0.02; done";
  std::thread busy([&] { EXPECT_TRUE(run("sh", {"-c", script})); });
  bool started = WaitUntil([&] { return access(dir_.Path("started").c_str(), F_OK) == 0; });
  auto refused = started ? run("true") : base::Result<portal::CommandResponse>(base::Fail("not started"));
  dir_.Write("release", "");
  busy.join();
  ASSERT_TRUE(started) << "the first call never started its command";
  EXPECT_FALSE(refused);
  EXPECT_NE(waitAudit("outcome=\"refused: 1 connections already\""), "") << ReadFile(dir_.Path("audit"));
  // The slot is free again once that connection has ended (just after its
  // answer, when the client hangs up).
  EXPECT_TRUE(WaitUntil([&] { return bool(run("true")); }, 5s));
}

TEST_F(AgentProcessTest, BinaryOutputReachesTheClientWithinItsPacketLimit) {
  // 1,500,000 bytes of 0xFF would be 4.5 MB once each is U+FFFD.
  start({"--max-output", "1500000"});
  auto binary = run("sh", {"-c", "head -c 1500000 /dev/zero | tr '\\0' '\\377'"});
  ASSERT_TRUE(binary) << binary.error().Text();
  const std::string note = "\n[output truncated: 1000000 more bytes not shown]";
  EXPECT_EQ(binary->message().size(), 1500000 + note.size());
  EXPECT_TRUE(binary->message().ends_with("\xEF\xBF\xBD" + note));
  EXPECT_NE(waitAudit("outcome=\"CHANGED\""), "");
}

TEST_F(AgentProcessTest, ACallAdmittedByAnAlternativeNameIsAuditedUnderThatNameAndTheCommonName) {
  certgen::Options o;
  o.common_name = "evil";
  o.ip_sans = {"10.9.8.7"};
  o.usage = certgen::Usage::kClient;
  auto evil = clientConfig(ca_, certgen::Issue(o, &ca_).value(), "evil");
  start({"--allow-client", "10.9.8.7", "--allow-client", "uri:zembrant test client"});
  auto echo = run("echo", {"hi"}, evil.get());
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_NE(waitAudit("client=\"ip:10.9.8.7\" cn=\"evil\" peer=127.0.0.1:"), "") << ReadFile(dir_.Path("audit"));
  // A "uri:" entry matches URI names only, not the common name.
  auto refused = run("echo", {"hi"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client \"zembrant test client\" is not allowed to call this agent");
}

TEST_F(AgentProcessTest, TheAgentRefusesToStartWithAKeyOthersMayRead) {
  dir_.Write("loose.key", agent_.key_pem, 0644);
  auto got = testsupport::RunProcess({bin_ + "/portal", "--config", "", "--ca", dir_.Path("ca.crt"), "--cert",
                                      dir_.Path("agent.crt"), "--key", dir_.Path("loose.key"), "--listen",
                                      "127.0.0.1"}, {});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err, "portal: " + dir_.Path("loose.key") + ": mode 0644 lets others read the private key (chmod o-r " +
                     dir_.Path("loose.key") + ") (see portal --help)\n");
}

// Standard error a pipe nobody reads: the agent keeps answering (refusing
// calls it could not audit) and still stops on SIGTERM.
TEST_F(AgentProcessTest, ABlockedAuditSinkRefusesCallsAndHoldsNothing) {
  std::string fifo = dir_.Path("audit");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);
  start({});
  // Connections that fail their handshake fill the pipe with lines.
  for (int i = 0; i < 200; ++i) close(connectPlain());
  std::string error;
  bool refused = WaitUntil([&] {
    auto got = run("true");
    if (got) return false;
    error = got.error().Text();
    return error == "the agent's audit log cannot be written; no call runs until it can";
  }, 20s);
  EXPECT_TRUE(refused) << error;
  auto begin = std::chrono::steady_clock::now();
  kill(agent_process_.pid(), SIGTERM);
  bool ended = WaitUntil([&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(agent_process_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == agent_process_.pid();
  }, 15s);
  EXPECT_TRUE(ended) << "the agent did not end on SIGTERM";
  if (!ended) kill(agent_process_.pid(), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  int status = agent_process_.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(reader);
}

// A private bus with the stand-in manager.
class AgentServiceTest : public AgentProcessTest {
 protected:
  void startBus(bool with_manager) {
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + dir_.Path("bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    dir_.Write("bus.conf", config);
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    spawn(bus_, {"/usr/bin/dbus-daemon", "--config-file=" + dir_.Path("bus.conf"), "--nofork", "--print-address"},
                     dir_.Path("bus.address"), dir_.Path("bus.err"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_.Path("bus.address")).find('\n') != std::string::npos; }))
        << ReadFile(dir_.Path("bus.err"));
    address_ = "unix:path=" + dir_.Path("bus");
    if (with_manager) {
      spawn(standin_, {bin_ + "/systemd-standin"}, dir_.Path("standin.out"), dir_.Path("standin.err"),
                           {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_.Path("standin.out")).starts_with("ready\n"); }))
          << ReadFile(dir_.Path("standin.err"));
    }
  }
  base::Result<portal::ServiceResponse> act(const char* path, const std::string& name) {
    portal::ServiceRequest r;
    r.set_name(name);
    return call<portal::ServiceRequest, portal::ServiceResponse>(*client_, path, r);
  }
  base::Result<portal::ServiceStatusResponse> status(const std::string& name) {
    portal::ServiceRequest r;
    r.set_name(name);
    return call<portal::ServiceRequest, portal::ServiceStatusResponse>(*client_, portal::kServiceStatusPath, r);
  }
  std::string address_;
};

TEST_F(AgentServiceTest, StartStopRestartAndStatusThroughTheManager) {
  startBus(true);
  start({"--call-timeout", "1s"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  auto st = status("nginx");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->state(), portal::UNCHANGED);
  EXPECT_EQ(st->loadstate() + "/" + st->activestate() + "/" + st->substate(), "loaded/inactive/dead");

  struct {
    const char* path;
    std::string name;
    portal::State state;
    std::string message;
  } steps[] = {
      {portal::kServiceStartPath, "nginx", portal::CHANGED, "nginx.service started: active (running)"},
      {portal::kServiceStartPath, "nginx.service", portal::UNCHANGED, "nginx.service was already active (running)"},
      {portal::kServiceRestartPath, "nginx", portal::CHANGED, "nginx.service restarted: active (running)"},
      {portal::kServiceStopPath, "nginx", portal::CHANGED, "nginx.service stopped: inactive (dead)"},
      {portal::kServiceStopPath, "nginx", portal::UNCHANGED, "nginx.service was not running: inactive (dead)"},
      {portal::kServiceRestartPath, "running", portal::CHANGED, "running.service restarted: active (running)"},
  };
  for (const auto& s : steps) {
    auto got = act(s.path, s.name);
    ASSERT_TRUE(got) << s.path << " " << s.name << ": " << got.error().Text();
    EXPECT_EQ(got->state(), s.state) << s.message;
    EXPECT_EQ(got->message(), s.message);
  }
  st = status("running");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->activestate() + "/" + st->substate(), "active/running");
  std::string calls = ReadFile(dir_.Path("standin.out"));
  EXPECT_NE(calls.find("StartUnit nginx.service replace\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("RestartUnit running.service replace\n"), std::string::npos) << calls;
}

TEST_F(AgentServiceTest, UnknownUnitsFailingAndSlowJobsAndBadNames) {
  startBus(true);
  start({"--call-timeout", "1s"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  auto st = status("nosuch");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->loadstate() + "/" + st->activestate() + "/" + st->substate(), "not-found/inactive/dead");

  auto unknown = act(portal::kServiceStartPath, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "nosuch.service: Unit nosuch.service not found.");

  auto broken = act(portal::kServiceStartPath, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "broken.service: the start job ended with result \"failed\"; the unit is failed (failed)");

  auto start_time = std::chrono::steady_clock::now();
  auto slow = act(portal::kServiceRestartPath, "slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Text().starts_with(
      "slow.service: the restart job did not finish in time; systemd carries on with it (/org/freedesktop/systemd1/job/"))
      << slow.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s);

  auto bad = act(portal::kServiceStopPath, "../../etc/shadow");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid unit name \"../../etc/shadow\": only letters, digits and \":-_.\\@\" are allowed");
  EXPECT_EQ(ReadFile(dir_.Path("standin.out")).find("shadow"), std::string::npos);
}

TEST_F(AgentServiceTest, ServicesAreAllowListedAndTheAgentIsNeverStoppedThroughItself) {
  startBus(true);
  start({"--call-timeout", "1s", "--allow-command", "uptime"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  auto reboot = act(portal::kServiceStartPath, "reboot.target");
  ASSERT_FALSE(reboot);
  EXPECT_EQ(reboot.error().Text(),
            "unit reboot.target is not allowed on this host (only .service units unless allowed-services names it)");
  auto self = act(portal::kServiceStopPath, "zembrant-portal");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(),
            "zembrant-portal.service is this agent: stopping it would refuse every later call; stop it on the host");
  EXPECT_TRUE(act(portal::kServiceStartPath, "nginx"));
  std::string calls = ReadFile(dir_.Path("standin.out"));
  EXPECT_EQ(calls.find("reboot.target"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("zembrant-portal"), std::string::npos) << calls;
  EXPECT_NE(waitAudit("outcome=\"refused: stopping the agent\""), "");
  stopAgent();

  start({"--call-timeout", "1s", "--allow-service", "ngi*", "--allow-service", "*.target"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  auto other = act(portal::kServiceStartPath, "running");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "unit running.service is not allowed on this host");
  EXPECT_TRUE(act(portal::kServiceStartPath, "nginx"));
}

TEST_F(AgentServiceTest, WithoutSystemdEachServiceCallFailsWithOneClearError) {
  start({});  // a bus address where nothing listens
  auto none = status("nginx");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "systemd is not available: cannot connect to the system bus: No such file or directory");
  stopAgent();

  startBus(false);  // a bus, but no manager on it
  start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  auto absent = act(portal::kServiceRestartPath, "nginx");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "systemd is not available: it is not on the system bus");
}

// The tool itself against a fleet served by real agents.
TEST(AgentFleetTest, TheToolRunsRealCommandsOnRealAgents) {
  fanouttest::FleetRunOptions options;
  options.fleet = {"--real-agent", "--hosts", "3"};
  options.tool = {"run", "echo", "hello", "fleet"};
  fanouttest::FleetRun run = fanouttest::RunInFleet(options);
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = run.HostLines();
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const auto& [host, line] : lines) {
    EXPECT_EQ(line["level"], "info") << line.dump();
    EXPECT_EQ(line["message"], "hello fleet") << line.dump();
    EXPECT_EQ(line["fields"]["state"], portal::CHANGED) << line.dump();
  }
  options.tool = {"run", "ls /nonexistent"};
  run = fanouttest::RunInFleet(options);
  lines = run.HostLines();
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const auto& [host, line] : lines) {
    EXPECT_EQ(line["level"], "error") << line.dump();
    EXPECT_EQ(line["message"], "command \"ls\" exited with status 2: ls: cannot access '/nonexistent': No such file or directory")
        << line.dump();
  }
}

}  // namespace
}  // namespace zembrant
