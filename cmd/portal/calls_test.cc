#include "cmd/portal/calls.h"

#include <gtest/gtest.h>

#include "cmd/portal/fake_host.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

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

}  // namespace
}  // namespace zembrant::agent
