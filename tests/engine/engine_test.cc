#include "pkg/common/engine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/common/engine/admission.h"
#include "pkg/common/event/clock.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/cryptoutil/dial.h"
#include "proto/portal/client.h"
#include "tests/support/files.h"
#include "tests/tls/netns.h"
#include "tests/tls/test_server.h"
#include "tools/certgen/certgen.h"
#include "tools/portal-sim/agent.h"
#include "tools/portal-sim/behaviour.h"
#include "tools/portal-sim/tls_server.h"

namespace zembrant::engine {
namespace {

using namespace std::chrono_literals;
using namespace cryptoutil;
using testsupport::TempDir;

// Agents on 127.0.1.x behind the simulator's TLS server, one behaviour per
// address, each connection's record kept.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tlstest::EnterPrivateNetwork(&why)) GTEST_SKIP() << "needs a private network namespace: " << why;
    ca_ = certgen::NewCA().value();
    client_ = certgen::NewClient(ca_).value();
    auto config = ClientTLSConfig(dir_.Write("ca.crt", ca_.cert_pem), dir_.Write("c.crt", client_.cert_pem),
                                  dir_.Write("c.key", client_.key_pem));
    ASSERT_TRUE(config) << config.error().Text();
    config_ = *config;
  }

  // A TLS agent's options on 127.0.0.2, with a certificate for that address
  // from `issuer`, ending with close_notify.
  tlstest::ServerOptions agentAt2(const certgen::Issued& issuer) {
    tlstest::ServerOptions o;
    o.ip = "127.0.0.2";
    auto agent = certgen::NewAgent(issuer, {o.ip}).value();
    o.cert_pem = agent.cert_pem;
    o.key_pem = agent.key_pem;
    o.mode = tlstest::ServerOptions::Mode::kCloseNotify;
    return o;
  }

  // Serves `behaviours[i]` on 127.0.1.(i+1).
  void serve(const std::vector<std::string>& behaviours) {
    std::vector<std::string> ips;
    for (size_t i = 0; i < behaviours.size(); ++i) {
      std::string ip = "127.0.1." + std::to_string(i + 1);
      ips.push_back(ip);
      behaviours_[ip + ":1337"] = portalsim::Behaviour::Parse(behaviours[i]).value();
    }
    portalsim::TlsServerOptions o;
    o.addresses = ips;
    auto agent = certgen::NewAgent(ca_, ips).value();
    o.cert_pem = agent.cert_pem;
    o.key_pem = agent.key_pem;
    auto server = portalsim::TlsServer::Start(o, [this](TLSStream* stream, const portalsim::ConnectionInfo& info) {
      if (stream == nullptr) return;
      std::shared_ptr<portalsim::Record> record = std::make_shared<portalsim::Record>();
      {
        std::lock_guard lock(mu_);
        records_[info.local].push_back(record);
      }
      portalsim::Serve(*stream, behaviours_.at(info.local), record.get());
    });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  std::string call(Engine& engine, const std::string& address, std::chrono::milliseconds deadline = 5s) {
    auto connection = engine.Dial(address, *config_);
    if (!connection) return "dial: " + connection.error().Text();
    portal::PortalClient client(**connection);
    portal::CommandRequest request;
    request.set_name("uptime");
    auto ctx = base::Context::WithTimeout(deadline);
    auto response = client.RunCommand(ctx, request);
    ctx->Cancel();
    (void)(*connection)->Close();
    return response ? "ok: " + response->message() : response.error().Text();
  }

  std::shared_ptr<portalsim::Record> record(const std::string& address) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        auto it = records_.find(address);
        if (it != records_.end() && !it->second.empty() && !it->second.back()->End().empty()) return it->second.back();
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  TempDir dir_;
  certgen::Issued ca_, client_;
  std::shared_ptr<const TLSConfig> config_;
  std::map<std::string, portalsim::Behaviour> behaviours_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<portalsim::Record>>> records_;
  std::unique_ptr<portalsim::TlsServer> server_;
};

// The client failure table over TLS, through the engine's loops.
TEST_F(EngineTest, CallsEndAsTheAgentDecides) {
  struct Case {
    const char* behaviour;
    const char* want;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"", "ok: ran: uptime", 5s},
      {"then=none", "ok: ran: uptime", 5s},
      {"error=7:denied", "denied", 5s},
      {"closesend", "EOF", 5s},
      {"close", "EOF", 5s},
      {"hangup", "context canceled (connection closed: EOF)", 5s},
      {"huge", "context canceled (connection closed: protocol error: data overflow)", 5s},
      {"otherstream", "context canceled", 5s},
      {"invoke", "protocol error: invoke on existing stream", 5s},
      {"kind=4", "internal error: unknown packet kind: Kind(4)", 5s},
      {"tiny=2000", "ok: ran: uptime", 5s},
      {"silent", "context deadline exceeded", 200ms},
      {"delay=300ms", "context deadline exceeded", 150ms},
  };
  std::vector<std::string> behaviours;
  for (const Case& c : cases) behaviours.push_back(c.behaviour);
  serve(behaviours);
  auto engine = Engine::Start({.loops = 2}).value();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string address = "127.0.1." + std::to_string(i + 1) + ":1337";
    EXPECT_EQ(call(*engine, address, cases[i].deadline), cases[i].want) << cases[i].behaviour;
  }
}

// What the agent sees: the three packets of the call in one record and one
// read, Close 1/4 only when the agent left the stream open, then the end.
TEST_F(EngineTest, TheWireCarriesTheCallInOneWrite) {
  serve({"then=none", "closesend", "silent"});
  auto engine = Engine::Start({.loops = 1}).value();
  EXPECT_EQ(call(*engine, "127.0.1.1:1337"), "ok: ran: uptime");
  EXPECT_EQ(call(*engine, "127.0.1.2:1337"), "EOF");
  EXPECT_EQ(call(*engine, "127.0.1.3:1337", 100ms), "context deadline exceeded");
  using K = rpc::PacketKind;
  struct Want {
    const char* address;
    std::vector<K> kinds;
  } wants[] = {
      {"127.0.1.1:1337", {K::kInvoke, K::kMessage, K::kCloseSend, K::kClose}},
      {"127.0.1.2:1337", {K::kInvoke, K::kMessage, K::kCloseSend}},
      // The deadline closes the connection without a packet.
      {"127.0.1.3:1337", {K::kInvoke, K::kMessage, K::kCloseSend}},
  };
  for (const Want& w : wants) {
    auto r = record(w.address);
    ASSERT_NE(r, nullptr) << w.address;
    std::vector<K> kinds;
    for (const auto& p : r->Packets()) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, w.kinds) << w.address;
    ASSERT_FALSE(r->ReadSizes().empty());
    EXPECT_EQ(r->ReadSizes()[0], 45u) << w.address;
    // close_notify or the end of the TCP stream, never a reset.
    EXPECT_EQ(r->End(), "EOF") << w.address;
  }
}

TEST_F(EngineTest, DialFailuresReadAsTheDiallersDo) {
  struct Case {
    tlstest::ServerOptions::Mode mode;
    std::string want;
  } cases[] = {
      {tlstest::ServerOptions::Mode::kStall, "tls handshake with 127.0.0.2:1337: timed out after 300ms"},
      {tlstest::ServerOptions::Mode::kReset, "tls handshake with 127.0.0.2:1337: connection reset by peer"},
      {tlstest::ServerOptions::Mode::kHangUpEarly, "tls handshake with 127.0.0.2:1337: connection closed by peer"},
      {tlstest::ServerOptions::Mode::kGarbage, "tls handshake with 127.0.0.2:1337: wrong version number"},
      {tlstest::ServerOptions::Mode::kNoAccept, "dial tcp 127.0.0.2:1337: connect: timed out after 300ms"},
  };
  auto engine = Engine::Start({.loops = 1}).value();
  for (const Case& c : cases) {
    tlstest::ServerOptions o;
    o.ip = "127.0.0.2";
    o.mode = c.mode;
    auto server = tlstest::TestServer::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    auto start = std::chrono::steady_clock::now();
    auto conn = engine->Dial("127.0.0.2:1337", *config_, 300ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(engine->Dial("127.0.0.3:1337", *config_).error().Text(),
            "dial tcp 127.0.0.3:1337: connect: connection refused");
  EXPECT_EQ(engine->Dial("127.0.0.3", *config_).error().Text(), "dial tcp 127.0.0.3: missing port in address");
}

// Answers that together outgrow the receive budget wait for it instead of
// failing: every one arrives whole, the budget holds no more than its one
// large reader and the small shares, and is all given back. Only a frame beyond the packet
// limit fails, with the protocol's error.
TEST_F(EngineTest, LargeAnswersWaitForTheBudgetAndAllArrive) {
  const std::string big(700'000, 'x');
  std::vector<std::string> behaviours(8, "message=" + big);
  behaviours.push_back("huge");
  serve(behaviours);
  constexpr size_t kBudget = size_t{1} << 20;
  auto engine = Engine::Start({.loops = 2, .read_budget = kBudget}).value();
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < 24; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      return call(*engine, "127.0.1." + std::to_string(i % 8 + 1) + ":1337");
    }));
  }
  EXPECT_EQ(call(*engine, "127.0.1.9:1337"), "context canceled (connection closed: protocol error: data overflow)");
  for (auto& d : done) {
    std::string got = d.get();
    EXPECT_TRUE(got == "ok: " + big) << got.substr(0, 200);
  }
  // One place for a large reader; every caller's own share besides.
  ASSERT_EQ(engine->budget().places(), 1u);
  EXPECT_LE(engine->budget().peak(), rpc::ReadBudget::kMostPerReader + 25 * rpc::ReadBudget::kOwnShare);
  EXPECT_GT(engine->budget().peak(), big.size());
  // A closed connection gives its buffers back (its loop closes it soon after).
  for (int i = 0; i < 200 && engine->budget().used() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine->budget().used(), 0u);
}

// Many callers at once across the loops, with fewer connections allowed
// than callers: all are answered.
TEST_F(EngineTest, ManyCallersShareTheLoopsWithinTheConnectionLimit) {
  serve({"delay=20ms", "delay=20ms", "delay=20ms", "delay=20ms"});
  auto engine = Engine::Start({.loops = 2, .max_connections = 16}).value();
  constexpr int kCallers = 64;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < kCallers; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      return call(*engine, "127.0.1." + std::to_string(i % 4 + 1) + ":1337");
    }));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), "ok: ran: uptime");
}

// Dials `address` from threads on each core the process may use in turn,
// at least twice per loop, so that every loop dials (a loop serves the
// callers on its cores, or loops are taken in turn when they are not held
// to cores). Each outcome is the dial's error text, or "" once the
// connection is made and closed.
std::vector<std::string> dialOnEveryLoop(Engine& engine, size_t loops, const std::string& address,
                                         const TLSConfig& config) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  std::vector<std::string> outcomes;
  for (size_t i = 0; i < std::max(cores.size(), 2 * loops); ++i) {
    std::thread caller([&, core = cores[i % cores.size()]] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      auto connection = engine.Dial(address, config);
      if (!connection) {
        outcomes.push_back(connection.error().Text());
        return;
      }
      (void)(*connection)->Close();
      outcomes.push_back("");
    });
    caller.join();
  }
  return outcomes;
}

// What the blocking dialler (one context in libcrypto's default library
// context) leads the server to see and say.
struct Reference {
  std::string outcome;
  tlstest::Seen seen;
};
Reference blockingDial(tlstest::TestServer& server, const std::string& address, const TLSConfig& config) {
  size_t before = server.seen().size();
  auto transport = Dial(address, config);
  Reference r;
  if (transport) {
    (void)(*transport)->Close();
  } else {
    r.outcome = transport.error().Text();
  }
  auto seen = server.waitSeen(before + 1);
  EXPECT_EQ(seen.size(), before + 1);
  if (!seen.empty()) r.seen = seen.back();
  return r;
}

constexpr size_t kLoops = 4;

// Each loop dials with a context of its own: the agent sees the same
// ClientHello from every loop as from the blocking dialler, byte for byte
// but for what is fresh in every hello, in both profiles.
TEST_F(EngineTest, EveryLoopSendsTheClientHelloOfTheBlockingDialler) {
  tlstest::ServerOptions o = agentAt2(ca_);
  auto server = tlstest::TestServer::Start(o).value();
  auto engine = Engine::Start({.loops = kLoops}).value();
  auto insecure = InsecureTLSConfig().value();
  for (const TLSConfig* config : {config_.get(), insecure.get()}) {
    SCOPED_TRACE(config->verifies_peer() ? "client profile" : "insecure profile");
    Reference ref = blockingDial(*server, "127.0.0.2:1337", *config);
    ASSERT_EQ(ref.outcome, "");
    ASSERT_FALSE(ref.seen.client_hello.empty());
    EXPECT_EQ(ref.seen.supported_versions, std::vector<int>{0x0304});
    EXPECT_EQ(ref.seen.key_share_groups, std::vector<int>{29});
    size_t before = server->seen().size();
    std::vector<std::string> outcomes = dialOnEveryLoop(*engine, kLoops, "127.0.0.2:1337", *config);
    auto seen = server->waitSeen(before + outcomes.size());
    ASSERT_EQ(seen.size(), before + outcomes.size());
    for (size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].client_hello, ref.seen.client_hello) << i;
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "");
  }
}

// Every loop presents the profile's certificate to an agent that asks for
// it, and trusts exactly the CA file: an agent certified by another CA
// fails on every loop as it does in the blocking dialler.
TEST_F(EngineTest, EveryLoopPresentsTheClientCertificateAndTrustsOnlyTheCaFile) {
  auto other_ca = certgen::NewCA("other CA").value();
  struct Case {
    const char* name;
    const certgen::Issued* issuer;
    std::string want;
  } cases[] = {
      {"agent of the CA", &ca_, ""},
      {"agent of another CA", &other_ca,
       "tls handshake with 127.0.0.2:1337: certificate verify failed: unable to get local issuer certificate "
       "(issuer CN=other CA is not in the CA file)"},
  };
  auto engine = Engine::Start({.loops = kLoops}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::ServerOptions o = agentAt2(*c.issuer);
    o.client_cert = tlstest::ServerOptions::ClientCert::kRequest;
    o.ca_names_pem = ca_.cert_pem;
    auto server = tlstest::TestServer::Start(o).value();
    Reference ref = blockingDial(*server, "127.0.0.2:1337", *config_);
    EXPECT_EQ(ref.outcome, c.want);
    std::vector<std::string> outcomes = dialOnEveryLoop(*engine, kLoops, "127.0.0.2:1337", *config_);
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, c.want);
    if (!c.want.empty()) continue;
    auto seen = server->waitSeen(1 + outcomes.size());
    ASSERT_EQ(seen.size(), 1 + outcomes.size());
    for (const tlstest::Seen& s : seen) EXPECT_EQ(s.client_cert_pem, client_.cert_pem);
  }
}

// The insecure profile's throwaway certificate is one per configuration:
// every loop presents the one the blocking dialler presents.
TEST_F(EngineTest, EveryLoopPresentsTheInsecureProfilesOneCertificate) {
  tlstest::ServerOptions o = agentAt2(ca_);
  o.client_cert = tlstest::ServerOptions::ClientCert::kRequest;
  auto server = tlstest::TestServer::Start(o).value();
  auto engine = Engine::Start({.loops = kLoops}).value();
  auto insecure = InsecureTLSConfig().value();
  Reference ref = blockingDial(*server, "127.0.0.2:1337", *insecure);
  ASSERT_EQ(ref.outcome, "");
  ASSERT_NE(ref.seen.client_cert_pem, "");
  std::vector<std::string> outcomes = dialOnEveryLoop(*engine, kLoops, "127.0.0.2:1337", *insecure);
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "");
  auto seen = server->waitSeen(1 + outcomes.size());
  ASSERT_EQ(seen.size(), 1 + outcomes.size());
  for (const tlstest::Seen& s : seen) EXPECT_EQ(s.client_cert_pem, ref.seen.client_cert_pem);
}

// A listener that completes TCP connects (its backlog) but never answers a
// ClientHello: every dial to it stays in its handshake.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1024), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() {
    for (int c : accepted) ::close(c);
    ::close(fd);
  }
  // Takes every connection that has arrived; the count so far.
  size_t Count() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      accepted.push_back(c);
    }
    return accepted.size();
  }
  // Waits (a bounded while) for `n` connections.
  size_t WaitFor(size_t n) {
    for (int i = 0; i < 1000 && Count() < n; ++i) std::this_thread::sleep_for(5ms);
    return Count();
  }

  int fd = -1;
  std::string address;
  std::vector<int> accepted;
};

// A manual clock that counts its readings, so that a test knows when the
// loop has run a turn since the clock moved.
struct CountingClock final : event::LoopClock {
  Clock::time_point Now() const override {
    reads.fetch_add(1);
    return clock.Now();
  }
  // Moves the clock, then waits until the loop has read it in a turn that
  // ran its due timers (every turn reads it once before waiting and once
  // for its timers).
  void AdvanceAndWaitForATurn(Clock::duration by) {
    clock.Advance(by);
    const int seen = reads.load();
    for (int i = 0; i < 2000 && reads.load() < seen + 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(reads.load(), seen + 3) << "the loop ran no turn";
  }

  event::ManualClock clock;
  mutable std::atomic<int> reads{0};
};

// The loop's lag, measured on its clock, holds dials back: a loop whose
// pulse ran late starts only a few handshakes at once, and starts the rest
// once a turn runs on time; the dials' bounds run on the same clock.
TEST_F(EngineTest, ALoopBehindOnItsClockHoldsDialsBackUntilItCatchesUp) {
  SilentListener listener;
  ASSERT_EQ(::fcntl(listener.fd, F_SETFL, O_NONBLOCK), 0);
  CountingClock clock;
  auto engine = Engine::Start({.loops = 1, .clock = &clock}).value();
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> dials;
  auto dial = [&] {
    dials.emplace_back([&] {
      auto connection = engine->Dial(listener.address, *config_);
      std::lock_guard lock(mu);
      errors.push_back(connection ? "connected" : connection.error().Text());
    });
  };
  dial();
  ASSERT_EQ(listener.WaitFor(1), 1u);
  // The pulse (due 10 ms on) runs 190 ms late: the loop is behind.
  clock.AdvanceAndWaitForATurn(200ms);
  constexpr size_t kMore = Admission::kHandshakesWhileBehind + 36;
  for (size_t i = 0; i < kMore; ++i) dial();
  EXPECT_EQ(listener.WaitFor(Admission::kHandshakesWhileBehind), Admission::kHandshakesWhileBehind);
  // Nothing else starts while the clock stands still.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listener.Count(), Admission::kHandshakesWhileBehind);
  // The next pulse runs on time: every held dial starts.
  clock.clock.Advance(10ms);
  EXPECT_EQ(listener.WaitFor(kMore + 1), kMore + 1);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  // Past every dial's bound on the loop's clock.
  clock.clock.Advance(11s);
  for (auto& t : dials) t.join();
  ASSERT_EQ(errors.size(), kMore + 1);
  for (const std::string& e : errors) EXPECT_EQ(e, "tls handshake with " + listener.address + ": timed out after 10s");
}

}  // namespace
}  // namespace zembrant::engine
