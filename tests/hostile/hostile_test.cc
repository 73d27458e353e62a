// One fleet in which nearly every host misbehaves in its own way, through
// the built tool: each host still gets exactly one line, the command ends
// within the dial bound plus the call deadline, memory stays bounded and
// the process exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fanout/fleet_run.h"

namespace zembrant::fanouttest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory and quarantine multiply what a process holds
#else
constexpr bool kSanitized = false;
#endif

struct Host {
  const char* what;
  std::vector<std::string> fleet;  // fleet-sim options that make this host misbehave ("%d": its index)
  const char* level;
  const char* message;  // the line's message ("%a": the host's address)
};

std::string address(size_t index) { return "127.1.0." + std::to_string(index + 1); }
std::string name(size_t index) {
  std::string n = std::to_string(index);
  return "host-" + std::string(5 - n.size(), '0') + n;
}

TEST(HostileFleetTest, EveryHostGetsOneLineWithinTheBounds) {
  const std::vector<Host> hosts = {
      {"answers", {}, "info", "ran: uptime"},
      {"refuses", {"--refusing", "%d"}, "error", "dial tcp %a:1337: connect: connection refused"},
      {"drops SYNs", {"--dropping", "%d"}, "error", "dial tcp %a:1337: connect: timed out after 10s"},
      {"stalls the handshake", {"--stalling", "%d"}, "error", "tls handshake with %a:1337: timed out after 10s"},
      // A broken connection ends the waiting call as cancelled, naming why.
      {"resets mid-call", {"--host-agent", "%d=reset"}, "error",
       "context canceled (connection closed: connection reset by peer)"},
      // Read as the start of a frame far longer than what follows, so the
      // call waits for the rest until its deadline.
      {"answers 4 KiB of garbage", {"--host-agent", "%d=garbage=4096"}, "error", "context deadline exceeded"},
      // Its first frame is read as a packet for a stream the client never
      // opened, which cancels the call; the connection itself is sound.
      {"answers 8 MiB of garbage", {"--host-agent", "%d=garbage=8388608"}, "error", "context canceled"},
      // The reader gives up once a frame outgrows the packet limit.
      {"announces a 4 GiB frame", {"--host-agent", "%d=huge"}, "error",
       "context canceled (connection closed: protocol error: data overflow)"},
      {"cuts the answer into 10,000 frames", {"--host-agent", "%d=tiny=10000"}, "info", "ran: uptime"},
      {"drips a byte a second", {"--host-agent", "%d=drip=1s"}, "error", "context deadline exceeded"},
      // Half a second either side of the call deadline: the agent starts its
      // delay only once it has read the request, which on a loaded machine
      // (sanitizer builds, many tests at once) can come 100 ms after the
      // tool's handshake ended and its deadline started.
      {"answers after 9.5 s", {"--host-agent", "%d=delay=9500ms"}, "info", "ran: uptime"},
      {"answers after 10.5 s", {"--host-agent", "%d=delay=10500ms"}, "error", "context deadline exceeded"},
      {"answers too", {}, "info", "ran: uptime"},
  };
  FleetRunOptions options;
  options.fleet = {"--hosts", std::to_string(hosts.size())};
  auto expand = [](std::string text, size_t i) {
    for (size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, std::to_string(i));
    for (size_t at; (at = text.find("%a")) != std::string::npos;) text.replace(at, 2, address(i));
    return text;
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    for (const auto& arg : hosts[i].fleet) options.fleet.push_back(expand(arg, i));
  }
  options.tool = {"run", "uptime"};

  FleetRun run = RunInFleet(options);
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 4000);
  std::cout << "wall " << run.wall.count() << " ms, peak resident memory "
            << run.record.value("command_peak_rss_kb", -1) << " KiB\n";

  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.HostLineCount(), hosts.size()) << run.out;
  auto lines = run.HostLines();
  ASSERT_EQ(lines.size(), hosts.size()) << run.out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(std::string(hosts[i].what) + " (" + name(i) + ")");
    ASSERT_TRUE(lines.contains(name(i)));
    const json& line = lines[name(i)];
    EXPECT_EQ(line["level"], hosts[i].level);
    EXPECT_EQ(line["message"], expand(hosts[i].message, i));
    json fields = {{"address", address(i)}, {"host", name(i)}};
    if (std::string(hosts[i].level) == "info") fields["state"] = 1;
    EXPECT_EQ(line["fields"], fields);
    // Nothing is retried: a host that took connections took one, and the
    // tool hung up on it.
    auto connections = run.ConnectionsTo(address(i));
    bool served = hosts[i].fleet.empty() || hosts[i].fleet[0] == "--host-agent";
    ASSERT_EQ(connections.size(), served ? 1u : 0u);
    if (served) {
      EXPECT_EQ(connections[0]["path"], "/portal.Portal/RunCommand");
      EXPECT_NE(connections[0]["end"], "");
    }
  }
  // Each host is done within the 10 s dial bound plus the 10 s call
  // deadline; no host here is slow at both, and the rest is slack for a
  // loaded machine.
  EXPECT_GE(run.wall, 10s);
  EXPECT_LT(run.wall, 30s);
  long peak_kb = run.record.value("command_peak_rss_kb", 0L);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, (kSanitized ? 1024L : 200L) << 10) << "the tool's peak resident memory";
}

}  // namespace
}  // namespace zembrant::fanouttest
