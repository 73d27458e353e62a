#include "cmd/agent/calls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "cmd/agent/fake_host.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"
#include "tests/support/process.h"

namespace zembrant::agent {
namespace {

std::string commandRequest(const std::string& name, const std::vector<std::string>& args = {}) {
  portal::CommandRequest r;
  r.set_name(name);
  for (const auto& a : args) r.add_args(a);
  return portal::kPortalEncoding.Marshal(r).value();
}

TEST(CallsTest, CommandAllowListAndAuditSummaryWithoutArguments) {
  Options options;
  options.allowed_commands = {"echo"};
  FakeHost host;
  Calls calls(options, host);
  CallResult r = calls.Handle(portal::kRunCommandPath, commandRequest("rm", {"-rf", "/"}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "command \"rm\" is not allowed on this host");
  EXPECT_EQ(r.summary, "\"rm\" args=2");
  EXPECT_EQ(host.runs, 0);
  r = calls.Handle(portal::kRunCommandPath, commandRequest("echo", {"password=hunter2"}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.summary, "\"echo\" args=1");
  options.audit_arguments = true;
  r = calls.Handle(portal::kRunCommandPath, commandRequest("echo", {"a b", "\n"}));
  EXPECT_EQ(r.summary, "\"echo\" args=[\"a b\",\"\\n\"]");
}

TEST(CallsTest, SuccessfulOutputLosesOneTrailingLineBreakAndInvalidUtf8) {
  CommandOutcome out;
  out.output = "line\n\n";
  EXPECT_EQ(CommandMessage(out), "line\n");
  out.output = "bad \xFF byte\r\n";
  EXPECT_EQ(CommandMessage(out), "bad \xEF\xBF\xBD byte");
  out.output = "head\n";
  out.dropped = 42;
  EXPECT_EQ(CommandMessage(out), "head\n[output truncated: 42 more bytes not shown]");
  EXPECT_EQ(ValidUtf8("caf\xC3\xA9 \xC3"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(CallsTest, ServicesAndLoadAverages) {
  Options options;
  FakeHost host;
  Calls calls(options, host);
  portal::ServiceRequest req;
  req.set_name("nginx");
  CallResult r = calls.Handle(portal::kServiceStopPath, portal::kPortalEncoding.Marshal(req).value());
  ASSERT_TRUE(r.ok) << r.error;
  portal::ServiceResponse resp;
  ASSERT_TRUE(portal::kPortalEncoding.Unmarshal(r.response, resp));
  EXPECT_EQ(resp.state(), portal::CHANGED);
  EXPECT_EQ(resp.message(), "nginx.service acted");
  EXPECT_EQ(r.method, "ServiceStop");
  req.set_name("gone");
  r = calls.Handle(portal::kServiceStatusPath, portal::kPortalEncoding.Marshal(req).value());
  EXPECT_EQ(r.error, "systemd is not available: it is not on the system bus");

  r = calls.Handle(portal::kCPUusagePath, "");
  ASSERT_TRUE(r.ok) << r.error;
  portal::CPUusageResponse load;
  ASSERT_TRUE(portal::kPortalEncoding.Unmarshal(r.response, load));
  EXPECT_EQ(load.loadavg1(), 50);
  EXPECT_EQ(load.loadavg5(), 125);
  EXPECT_EQ(load.loadavg15(), 200);
}

std::string serviceRequest(const std::string& name) {
  portal::ServiceRequest r;
  r.set_name(name);
  return portal::kPortalEncoding.Marshal(r).value();
}

// A host whose commands print raw bytes.
class BinaryHost : public FakeHost {
 public:
  CommandOutcome Run(const std::string&, const std::vector<std::string>&, const CommandLimits& limits) override {
    CommandOutcome out;
    out.output = std::string(limits.max_output, '\xFF');
    return out;
  }
};

TEST(CallsTest, BinaryOutputStaysWithinTheBoundOnceEncoded) {
  // Each invalid byte becomes U+FFFD, three bytes: the bound is on the
  // encoded answer, not on the raw output.
  Options options;
  options.max_output = 1500000;
  BinaryHost host;
  Calls calls(options, host);
  CallResult r = calls.Handle(portal::kRunCommandPath, commandRequest("cat", {"/dev/urandom"}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_LE(r.response.size(), options.max_output + 100);
  portal::CommandResponse response;
  ASSERT_TRUE(portal::kPortalEncoding.Unmarshal(r.response, response));
  const std::string note = "\n[output truncated: 1000000 more bytes not shown]";
  EXPECT_EQ(response.message().size(), 1500000 + note.size());
  EXPECT_TRUE(response.message().ends_with("\xEF\xBF\xBD" + note));

  CommandOutcome out;
  out.output = "ab\xC3\xA9";  // a character is never split
  EXPECT_EQ(CommandMessage(out, 3), "ab\n[output truncated: 2 more bytes not shown]");
  out.output = std::string(10, '\xFF');
  out.dropped = 5;
  EXPECT_EQ(CommandMessage(out, 7), "\xEF\xBF\xBD\xEF\xBF\xBD\n[output truncated: 13 more bytes not shown]");
}

TEST(CallsTest, UndecodableRequestsAndLongTextsInTheSummary) {
  Options options;
  options.audit_arguments = true;
  FakeHost host;
  Calls calls(options, host);
  for (const char* path : {portal::kRunCommandPath, portal::kServiceStartPath, portal::kCPUusagePath}) {
    CallResult r = calls.Handle(path, "\xFF\xFF\xFF");
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.summary, "<undecodable>") << path;
    EXPECT_EQ(r.outcome, "refused: bad request") << path;
  }
  CallResult r = calls.Handle(portal::kRunCommandPath,
                              commandRequest(std::string(4 << 20, 'x'), std::vector<std::string>(5000, "y")));
  EXPECT_EQ(r.summary.substr(0, 3), "\"xx");
  EXPECT_NE(r.summary.find("\"...(4194048 more bytes) args=["), std::string::npos) << r.summary.substr(0, 300);
  EXPECT_TRUE(r.summary.ends_with(",...(4487 more arguments)]")) << r.summary.substr(r.summary.size() - 100);
  EXPECT_LT(r.summary.size(), 3000u);
  r = calls.Handle(portal::kServiceStartPath, serviceRequest(std::string(1000, 'a')));
  EXPECT_EQ(r.summary, "\"" + std::string(256, 'a') + "\"...(744 more bytes)");
}

TEST(CallsTest, ServiceCallsActOnlyOnAllowedUnits) {
  FakeHost host;
  struct {
    std::vector<std::string> patterns;
    const char* path;
    std::string name;
    std::string error;  // empty: served
  } cases[] = {
      {{}, portal::kServiceStartPath, "nginx", ""},
      {{}, portal::kServiceRestartPath, "ssh.service", ""},
      {{}, portal::kServiceStartPath, "reboot.target",
       "unit reboot.target is not allowed on this host (only .service units unless allowed-services names it)"},
      {{}, portal::kServiceStatusPath, "tmp.mount",
       "unit tmp.mount is not allowed on this host (only .service units unless allowed-services names it)"},
      {{}, portal::kServiceStopPath, "dbus.socket",
       "unit dbus.socket is not allowed on this host (only .service units unless allowed-services names it)"},
      {{"web-*", "*.target"}, portal::kServiceStartPath, "web-1", ""},
      {{"web-*", "*.target"}, portal::kServiceStartPath, "reboot.target", ""},
      {{"web-*", "*.target"}, portal::kServiceStopPath, "nginx", "unit nginx.service is not allowed on this host"},
      {{"web-*", "*.target"}, portal::kServiceStopPath, "web-1.socket",
       "unit web-1.socket is not allowed on this host"},
      // The agent's own unit: never stopped through itself, whatever the list.
      {{}, portal::kServiceStopPath, "zembrant-portal",
       "zembrant-portal.service is this agent: stopping it would refuse every later call; stop it on the host"},
      {{"*"}, portal::kServiceStopPath, "zembrant-portal.service",
       "zembrant-portal.service is this agent: stopping it would refuse every later call; stop it on the host"},
      {{}, portal::kServiceRestartPath, "zembrant-portal", ""},
      {{}, portal::kServiceStatusPath, "zembrant-portal", ""},
  };
  for (const auto& c : cases) {
    Options options;
    options.allowed_services = c.patterns;
    Calls calls(options, host);
    CallResult r = calls.Handle(c.path, serviceRequest(c.name));
    EXPECT_EQ(r.ok, c.error.empty()) << c.name << ": " << r.error;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.ran, c.error.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(r.outcome.starts_with("refused: ")) << r.outcome;
    }
  }
}

// A host whose commands are all cut short, as at the agent's stop.
class CutHost : public FakeHost {
 public:
  CommandOutcome Run(const std::string&, const std::vector<std::string>&, const CommandLimits& limits) override {
    CommandOutcome out;
    out.end = CommandOutcome::End::kCut;
    out.error = "agent stopping";
    out.tail = "half done\n";
    seen_cut = limits.cut;
    return out;
  }
  CommandCut* seen_cut = nullptr;
};

TEST(CallsTest, ACutCommandIsAnInterruptedCall) {
  Options options;
  CutHost host;
  Calls calls(options, host);
  CommandCut cut;
  CallResult r = calls.Handle(portal::kRunCommandPath, commandRequest("sleep", {"30"}), &cut);
  EXPECT_EQ(host.seen_cut, &cut);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.cut);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.outcome, "interrupted: agent stopping");
  EXPECT_EQ(r.error, "command \"sleep\" was cut short: agent stopping: half done");
}

TEST(CallsTest, NoCallRunsWhileTheAuditLogIsBlocked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  {
    AuditLog audit(fds[1], {.stall = std::chrono::milliseconds(50), .queue = 1 << 20, .hard_queue = 4 << 20});
    Options options;
    FakeHost host;
    Calls calls(options, host, &audit);
    ASSERT_TRUE(calls.Handle(portal::kRunCommandPath, commandRequest("echo")).ok);
    // Nobody reads the pipe: once it is full, a line waits past the bound.
    AuditEntry entry;
    entry.call = "RunCommand";
    entry.outcome = std::string(4000, 'x');
    for (int i = 0; i < 200 && audit.Accepting(); ++i) {
      audit.Write(entry);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(audit.Accepting());
    CallResult r = calls.Handle(portal::kRunCommandPath, commandRequest("echo"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the agent's audit log cannot be written; no call runs until it can");
    EXPECT_EQ(r.outcome, "refused: audit log blocked");
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.method, "RunCommand");
    EXPECT_EQ(host.runs, 1);
    // Once the sink drains, calls run again.
    std::thread drain([&] {
      char buf[65536];
      while (read(fds[0], buf, sizeof buf) > 0) {
      }
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return audit.Accepting(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(calls.Handle(portal::kRunCommandPath, commandRequest("echo")).ok);
    EXPECT_TRUE(audit.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    close(fds[1]);
    drain.join();
  }
  close(fds[0]);
}

}  // namespace
}  // namespace zembrant::agent
