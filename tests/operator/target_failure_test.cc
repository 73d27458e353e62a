// A target whose evaluation fails on the instances: the failures at debug,
// and the cause after "no instances found" when it failed on every one.
#include <gtest/gtest.h>

#include "tests/fanout/fleet_run.h"

namespace zembrant::fanouttest {
namespace {

TEST(TargetFailureTest, TheCauseFollowsNoInstancesFound) {
  for (const char* command : {"run", "list"}) {
    SCOPED_TRACE(command);
    FleetRunOptions o;
    o.fleet = {"--hosts", "8"};
    o.tool = {command, "-l", "debug", "--target", "[1,2][5] == 1 or true"};
    if (std::string(command) == "run") o.tool.insert(o.tool.begin() + 1, "uptime");
    FleetRun run = RunInFleet(o);
    if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.out;
    EXPECT_EQ(run.lines.back()["level"], "error");
    EXPECT_EQ(run.lines.back()["message"],
              "no instances found (the target failed on every instance: index 5 out of range [0, 2))");
    size_t failures = 0;
    for (const nlohmann::json& line : run.lines) {
      if (line.value("message", "") != "The target failed on an instance") continue;
      ++failures;
      EXPECT_EQ(line["level"], "debug");
      EXPECT_EQ(line["fields"]["reason"], "index 5 out of range [0, 2)");
      EXPECT_TRUE(line["fields"].contains("host"));
    }
    EXPECT_EQ(failures, 5u) << run.out;
  }
  // A target that selects nothing without failing keeps the bare text.
  FleetRunOptions o;
  o.fleet = {"--hosts", "2"};
  o.tool = {"run", "uptime", "--target", "Name == \"x\""};
  FleetRun run = RunInFleet(o);
  ASSERT_FALSE(run.lines.empty()) << run.out;
  EXPECT_EQ(run.lines.back()["message"], "no instances found");
}

}  // namespace
}  // namespace zembrant::fanouttest
