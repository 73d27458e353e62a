/*
 * The tests pass word lists without the program name to ParseFleetArgs and compare the resulting
 * FleetArgs, or the error text, with what is expected. No fleet is started, so they cover parsing,
 * defaults and the rules that tie options together.
 */
#include "tools/fleet-sim/fleet_args.h"

#include <gtest/gtest.h>

namespace zembrant::fleetsim {
namespace {

TEST(FleetArgsTest, ReadsThePlanWhateverTheOrder) {
  // Options that take host indexes come before --hosts here. After the first "--", the words
  // "--hosts" and a second "--" must reach the command unread.
  auto args = ParseFleetArgs({"--slow", "5", "--host-agent", "4=drip=1s", "--label-cycle", "zone=a,b", "--hosts", "6",
                              "--private", "--record", "r.json", "--", "sh", "--hosts", "--"});
  ASSERT_TRUE(args) << args.error().Text();
  const FleetPlan& plan = args->plan;
  EXPECT_EQ(plan.hosts.hosts, 6);
  EXPECT_EQ(plan.hosts.slow, std::set<int>{5});
  EXPECT_EQ(plan.hosts.scripted, (std::map<int, std::string>{{4, "drip=1s"}}));
  // Cycled labels given replace the defaults.
  EXPECT_EQ(plan.hosts.cycled_labels, (std::map<std::string, std::vector<std::string>>{{"zone", {"a", "b"}}}));
  // The single option --private sets both this flag and serve_private.
  EXPECT_TRUE(plan.use_private);
  EXPECT_TRUE(plan.serve_private);
  EXPECT_TRUE(plan.record);
  EXPECT_EQ(args->record, "r.json");
  EXPECT_EQ(args->command, (std::vector<std::string>{"sh", "--hosts", "--"}));
  EXPECT_TRUE(args->netns);
  EXPECT_FALSE(args->help);

  // Both spellings of --agent-arg are taken, in order, even though the --real-agent they depend on
  // comes last.
  auto real = ParseFleetArgs({"--agent-arg", "x", "--agent-arg=--y=1", "--real-agent"});
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_TRUE(real->plan.real_agent);
  EXPECT_EQ(real->plan.agent_args, (std::vector<std::string>{"x", "--y=1"}));
}

TEST(FleetArgsTest, DefaultsAreTheHelpScreens) {
  auto args = ParseFleetArgs({});
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(args->plan.hosts.hosts, 10);
  EXPECT_EQ(args->plan.slow_delay_ms, 3000);
  EXPECT_EQ(args->plan.hosts_per_agent, 128);
  EXPECT_EQ(args->plan.hosts.cycled_labels.size(), 2u);
  EXPECT_FALSE(args->plan.record);
  EXPECT_TRUE(args->command.empty());
  // Zero is raised to 1 and not refused.
  EXPECT_EQ(ParseFleetArgs({"--hosts-per-agent", "0"})->plan.hosts_per_agent, 1);
  EXPECT_EQ(args->plan.rtt_ms, 0);
}

TEST(FleetArgsTest, TheRoundTripNeedsAPrivateNamespace) {
  auto args = ParseFleetArgs({"--rtt", "100", "--rtt-jitter", "5"});
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(args->plan.rtt_ms, 100);
  EXPECT_EQ(args->plan.rtt_jitter_ms, 5);
  // Delay on the loopback interface would be felt outside the fleet without a namespace of its
  // own, so the pair is refused.
  EXPECT_EQ(ParseFleetArgs({"--rtt", "100", "--no-netns"}).error().Text(),
            "--rtt needs a private network namespace (no --no-netns)");
  EXPECT_EQ(ParseFleetArgs({"--rtt-jitter", "5"}).error().Text(), "--rtt-jitter needs --rtt");
}

}  // namespace
}  // namespace zembrant::fleetsim
