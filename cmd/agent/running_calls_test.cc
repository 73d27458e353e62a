// A stop as the agent makes it: no new call, a bound for those running,
// then their process groups killed and each call's result says it was cut.
#include "cmd/agent/running_calls.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/agent/calls.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"
#include "tests/support/process.h"

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string commandRequest(const std::string& name, const std::vector<std::string>& args) {
  portal::CommandRequest r;
  r.set_name(name);
  for (const auto& a : args) r.add_args(a);
  return portal::kPortalEncoding.Marshal(r).value();
}

TEST(RunningCallsTest, AStopRefusesNewCallsWaitsItsBoundThenCutsTheRest) {
  Options options;
  options.call_timeout = 20s;
  Calls calls(options, RealHost());
  RunningCalls running;
  CallResult slow, quick;
  auto call = [&](const std::string& script, CallResult& result) {
    CommandCut cut;
    ASSERT_TRUE(running.Enter(&cut));
    result = calls.Handle(portal::kRunCommandPath, commandRequest("sh", {"-c", script}), &cut);
    running.Leave(&cut);
  };
  std::thread a([&] { call("sleep 39.25 & sleep 39.25", slow); });
  std::thread b([&] { call("sleep 0.2; echo done", quick); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return running.Count() == 2; }));

  running.StopAdmitting();
  CommandCut late;
  EXPECT_FALSE(running.Enter(&late));
  // The quick one ends within its bound, the slow one does not.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return running.Count() == 1; }));
  EXPECT_FALSE(running.WaitIdle(Clock::now() + 100ms));
  auto cut_at = Clock::now();
  running.CutAll("agent stopping");
  EXPECT_TRUE(running.WaitIdle(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - cut_at, 3s);
  a.join();
  b.join();

  EXPECT_TRUE(quick.ok) << quick.error;
  EXPECT_FALSE(quick.cut);
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(slow.cut);
  EXPECT_EQ(slow.outcome, "interrupted: agent stopping");
  EXPECT_EQ(slow.error, "command \"sh\" was cut short: agent stopping");
  std::this_thread::sleep_for(100ms);
  CommandLimits limits;
  auto left = RunCommandLine("pgrep", {"-f", "sleep 39.25"}, limits);
  EXPECT_EQ(left.code, 1) << "still running: " << left.output;
}

}  // namespace
}  // namespace zembrant::agent
