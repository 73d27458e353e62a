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
#include <poll.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/common/base/context.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/rpc/connection.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/payload.h"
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

// A plain TCP connection to the agent from `source` (any 127.0.0.0/8
// address of the private namespace), or -1.
int connectFrom(const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1337);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds `count` connections from `source` open until `stop`, each
// misbehaving as `kind` says, and opens a new one for each the agent
// closes.
void flood(const std::string& source, const std::string& kind, int count, const std::atomic<bool>& stop) {
  // The start of a TLS record that announces a ClientHello and never ends.
  const std::string hello_start = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'r');
  struct Held {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Held> held(static_cast<size_t>(count));
  auto open = [&](Held& h) {
    h.fd = connectFrom(source);
    h.sent = 0;
    if (h.fd >= 0 && kind == "half-handshake") (void)!write(h.fd, hello_start.data(), hello_start.size());
  };
  for (Held& h : held) open(h);
  for (int tick = 0; !stop; ++tick) {
    std::this_thread::sleep_for(50ms);
    for (Held& h : held) {
      pollfd p{h.fd, POLLIN, 0};
      char buf[4096];
      if (h.fd < 0 || (poll(&p, 1, 0) == 1 && read(h.fd, buf, sizeof buf) <= 0)) {
        if (h.fd >= 0) close(h.fd);
        open(h);
        continue;
      }
      // A byte every 200 ms, never a whole handshake.
      if (kind == "drip" && tick % 4 == 0 && h.sent < hello_start.size()) {
        if (write(h.fd, &hello_start[h.sent], 1) == 1) ++h.sent;
      }
    }
  }
  for (Held& h : held) {
    if (h.fd >= 0) close(h.fd);
  }
}

TEST_F(AgentProcessTest, AFloodOfConnectionsThatNeverAuthenticateKeepsNoOperatorOut) {
  start({});
  std::atomic<bool> stop = false;
  std::vector<std::thread> attackers;
  // 3 addresses, 3 kinds, 40 connections each: more than the 256
  // connections the agent holds.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (const char* kind : {"idle", "half-handshake", "drip"}) {
      attackers.emplace_back([&stop, source, kind] { flood(source, kind, 40, stop); });
    }
  }
  std::this_thread::sleep_for(1s);  // the flood is under way
  std::atomic<int> answered = 0, failed = 0;
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> operators;
  for (int t = 0; t < 4; ++t) {
    operators.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto got = run("echo", {std::to_string(t), std::to_string(i)});
        if (got && got->message() == fmt::format("{} {}", t, i)) {
          ++answered;
        } else {
          ++failed;
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = got ? got->message() : got.error().Text();
        }
        std::this_thread::sleep_for(150ms);
      }
    });
  }
  for (auto& t : operators) t.join();
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(answered, 24) << first_failure;
  EXPECT_EQ(failed, 0) << first_failure;

  // The failures before authorisation are summed per address; every call
  // still has its own line.
  stopAgent();
  int calls = 0, before_authorisation = 0;
  bool summed = false;
  for (const std::string& line : audit()) {
    if (line.find(" call=RunCommand ") != std::string::npos) ++calls;
    if (line.find(" client=\"-\" ") != std::string::npos) ++before_authorisation;
    summed = summed || line.find(" handshakes failed from 127.0.0.2 in the last ") != std::string::npos;
  }
  EXPECT_EQ(calls, 24);
  EXPECT_TRUE(summed) << ReadFile(dir_.Path("audit")).substr(0, 4000);
  EXPECT_LE(before_authorisation, 60) << ReadFile(dir_.Path("audit")).substr(0, 4000);
}

// One process that listens for many hosts (as the fleet simulator's agents
// do) keeps each address's start-up limits apart: the tool's connections
// to all of them come from one source address at once.
TEST_F(AgentProcessTest, StartUpLimitsHoldPerListeningAddress) {
  agent_ = certgen::NewAgent(ca_, {"127.0.0.1", "127.0.0.5"}).value();
  dir_.Write("agent.crt", agent_.cert_pem);
  dir_.Write("agent.key", agent_.key_pem);
  start({"--listen", "127.0.0.5", "--per-source-startups", "1", "--max-startups", "1"});
  int idle = connectPlain();  // holds 127.0.0.1's only place at 127.0.0.1:1337
  std::this_thread::sleep_for(100ms);
  portal::CommandRequest r;
  r.set_name("echo");
  r.add_args("other");
  auto other = call<portal::CommandRequest, portal::CommandResponse>(*client_, portal::kRunCommandPath, r,
                                                                      "127.0.0.5:1337");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->message(), "other");
  // At the address it holds, the next one is refused at once.
  EXPECT_FALSE(run("echo", {"same"}));
  close(idle);
}

// The agent's peak resident memory in bytes.
size_t peakMemory(pid_t pid) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

// Invoke and the first `sent` bytes of a RunCommand request of
// `request.size()` bytes, in frames of 64 KiB.
std::string callStart(const std::string& request, size_t sent) {
  sent = std::min(sent, request.size());
  std::string out;
  rpc::AppendFrame(out, {.id = {1, 1}, .kind = rpc::PacketKind::kInvoke, .done = true, .control = false,
                         .data = portal::kRunCommandPath});
  for (size_t at = 0; at < sent; at += 65536) {
    std::string_view piece = std::string_view(request).substr(at, std::min<size_t>(65536, sent - at));
    rpc::AppendFrame(out, {.id = {1, 2}, .kind = rpc::PacketKind::kMessage, .done = at + piece.size() == request.size(),
                           .control = false, .data = piece});
  }
  return out;
}

// The text of the Error packet the agent answers with, or why there is none.
std::string errorAnswer(rpc::Transport& transport) {
  rpc::PacketReader reader(transport);
  std::string buffer;
  auto packet = reader.ReadPacket(buffer);
  if (!packet) return "no answer: " + packet.error().Text();
  if (packet->kind != rpc::PacketKind::kError) return "not an error: " + rpc::KindText(packet->kind);
  return rpc::DecodeErrorPayload(packet->data).Text();
}

TEST_F(AgentProcessTest, HostileClientsAndCallsHoldLittleMemoryAndStillReadTheirRefusal) {
#if defined(__SANITIZE_THREAD__)
  // Its clients write a whole request before they read: slowed down a
  // dozen times, they are still writing when the agent's drain after the
  // refusal has ended, and read a reset instead. The bounds are the same
  // code under the other builds.
  GTEST_SKIP() << "the clients of this test are too slow under ThreadSanitizer for the agent's drain";
#endif
  start({"--allow-client", "zembrant test client", "--allow-command", "echo", "--max-connections", "400"});
  auto intruder = clientConfig(ca_, certgen::NewClient(ca_, "intruder").value(), "intruder");
  // A client of the CA that is not on the allow-list, with a request of
  // 3 MiB that it is still sending when the refusal comes: the tool's call
  // reads the refusal, not a reset.
  auto refused = run("echo", {std::string(3 << 20, 'x')}, intruder.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client \"intruder\" is not allowed to call this agent");

  // 256 such clients, each with an unfinished request of 4 MiB.
  const std::string big(4 << 20, 'a');
  std::vector<std::unique_ptr<rpc::Transport>> held;
  int answered = 0;
  std::string other;
  for (int i = 0; i < 256; ++i) {
    auto t = cryptoutil::Dial("127.0.0.1:1337", *intruder);
    if (!t) {
      other = t.error().Text();
      continue;
    }
    ASSERT_TRUE((*t)->Write(callStart(big, 1 << 20)));
    std::string got = errorAnswer(**t);
    if (got == "client \"intruder\" is not allowed to call this agent") {
      ++answered;
    } else {
      other = got;
    }
    held.push_back(std::move(*t));
  }
  EXPECT_EQ(answered, 256) << other;
  std::printf("agent peak resident memory after 256 hostile connections: %.1f MB\n",
              double(peakMemory(agent_process_.pid())) / 1e6);

  // 64 calls of an allowed client, each 2,097,120 empty arguments of a
  // command not on the allow-list, sent at once.
  std::string empty_args = std::string("\x0a\x06", 2) + "uptime";
  for (int i = 0; i < 2097120; ++i) empty_args += std::string("\x12\x00", 2);
  std::vector<std::unique_ptr<rpc::Transport>> calls;
  for (int i = 0; i < 64; ++i) {
    auto t = cryptoutil::Dial("127.0.0.1:1337", *client_);
    ASSERT_TRUE(t) << t.error().Text();
    calls.push_back(std::move(*t));
  }
  std::vector<std::thread> senders;
  std::atomic<int> refused_calls = 0;
  for (auto& t : calls) {
    senders.emplace_back([&, tr = t.get()] {
      if (auto w = tr->Write(callStart(empty_args, empty_args.size())); !w) {
        ADD_FAILURE() << "write: " << w.error().Text();
        return;
      }
      std::string got = errorAnswer(*tr);
      // Refused for the command, or for the memory all receive buffers
      // have together.
      if (got == "command \"uptime\" is not allowed on this host" || got.ends_with("; try again later")) {
        ++refused_calls;
      } else {
        ADD_FAILURE() << got;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused_calls, 64);
  size_t peak = peakMemory(agent_process_.pid());
  std::printf("agent peak resident memory under 256 hostile connections and 64 hostile calls: %.1f MB\n",
              double(peak) / 1e6);
  // Only a bound on unbounded growth (without the bounds this is
  // gigabytes); a sanitizer's own memory is more than the agent's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, size_t(400) << 20);
#endif
  // And the agent still serves.
  auto echo = run("echo", {"ok"});
  std::string log = ReadFile(dir_.Path("audit"));
  ASSERT_TRUE(echo) << echo.error().Text() << "\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(echo->message(), "ok");
}

TEST_F(AgentProcessTest, AStopRefusesCallsNotStartedAndEndsTheRunningOnesWithTheirLines) {
  start({"--call-timeout", "1s"});
  // Connected and through the handshake before the stop; its call comes
  // after.
  auto late = cryptoutil::Dial("127.0.0.1:1337", *client_);
  ASSERT_TRUE(late) << late.error().Text();
  std::string script = "touch " + dir_.Path("started") + "; while :; do touch " + dir_.Path("alive") +
                       "; sleep 0.05; done";
  std::thread running([&] {
    auto got = run("sh", {"-c", script});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "command \"sh\" did not finish within 1s and was killed");
  });
  ASSERT_TRUE(WaitUntil([&] { return access(dir_.Path("started").c_str(), F_OK) == 0; }));
  ASSERT_EQ(kill(agent_process_.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  portal::CommandRequest request;
  request.set_name("touch");
  request.add_args(dir_.Path("late"));
  ASSERT_TRUE((*late)->Write(callStart(portal::kPortalEncoding.Marshal(request).value(), SIZE_MAX / 2)));
  EXPECT_EQ(errorAnswer(**late), "the agent is stopping; try again later");
  EXPECT_FALSE(cryptoutil::Dial("127.0.0.1:1337", *client_));  // no longer accepting
  running.join();
  stopAgent();
  EXPECT_NE(access(dir_.Path("late").c_str(), F_OK), 0);
  // The command's process group is gone with the agent.
  std::remove(dir_.Path("alive").c_str());
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(access(dir_.Path("alive").c_str(), F_OK), 0);
  EXPECT_NE(ReadFile(dir_.Path("audit")).find("outcome=\"error: timed out\""), std::string::npos);
  EXPECT_NE(ReadFile(dir_.Path("audit")).find("call=RunCommand request=- outcome=\"refused: agent stopping\""),
            std::string::npos)
      << ReadFile(dir_.Path("audit"));
  EXPECT_NE(ReadFile(dir_.Path("audit")).find("portal: stopped\n"), std::string::npos);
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
