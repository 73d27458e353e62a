// The fleet-sim executable, as the demo and the benchmarks run it: its help,
// its usage errors, its exit status, its record file and its signals. The
// end-to-end suites use the library it wraps.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tools/fleet-sim/child.h"
#include "tools/fleet-sim/fleet_args.h"

namespace zembrant::fleetsim {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fleet-sim as a child process with its two output streams sent to files in a temporary
// directory. start and finish are separate so that a test can act while the process runs, and run
// joins them. The file names are the same for each start, so finish one child before starting the
// next.
class FleetSimMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    const char* bin = std::getenv("ZEMBRANT_BIN");
    binary_ = std::string(bin != nullptr ? bin : "build/bin") + "/fleet-sim";
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Child start(const std::vector<std::string>& args) {
    Child::Launch launch;
    launch.argv = {binary_};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.stdout_path = dir_ + "/out";
    launch.stderr_path = dir_ + "/err";
    auto child = Child::Spawn(launch);
    EXPECT_TRUE(child) << child.error().Text();
    // A failed spawn is recorded as a test failure above, and the caller gets an empty Child.
    return child ? std::move(*child) : Child();
  }
  Outcome finish(Child& child) {
    // The wait comes before the files are read, so that they hold what the process wrote up to its
    // end.
    int status = child.Wait();
    return {status, slurp(dir_ + "/out"), slurp(dir_ + "/err")};
  }
  Outcome run(const std::vector<std::string>& args) {
    Child child = start(args);
    return finish(child);
  }

  testsupport::TempDir temp_{"fleet-sim-main"};
  std::string dir_;
  std::string binary_;
};

TEST_F(FleetSimMainTest, HelpGoesToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // The unknown option after the help flag would be a usage error if it were read, so status 0
    // shows that help stops the parsing.
    Outcome o = run({"--hosts", "3", flag, "--bogus"});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, Usage()) << flag;
    EXPECT_EQ(o.err, "") << flag;
  }
  EXPECT_THAT(std::string(Usage()), testing::StartsWith("Usage: fleet-sim [options] [-- COMMAND [ARG...]]\n\n"));
}

TEST_F(FleetSimMainTest, UsageErrorsShowTheProblemAboveTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // The case with --slow 3 before --hosts 3 shows that indexes are checked against the final host
  // count: against the default of 10 hosts, index 3 would pass.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--hosts=3"}, "unknown option --hosts=3"},
      {{"--hosts"}, "--hosts needs a value"},
      {{"--hosts", "3x"}, "--hosts wants a number, not \"3x\""},
      {{"--label", "=v"}, "--label wants KEY=VALUE"},
      {{"--slow", "3", "--hosts", "3"}, "--slow: host index \"3\" is not between 0 and 2"},
      {{"--host-agent", "1"}, "--host-agent wants INDEX=BEHAVIOUR on one line"},
      {{"--real-agent", "--latency", "5"}, "--real-agent serves real answers: simulator behaviours do not apply"},
      {{"--agent-arg=--max-calls=2"}, "--agent-arg needs --real-agent"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.problem;
    EXPECT_EQ(o.out, "") << c.problem;
    EXPECT_EQ(o.err, "fleet-sim: " + c.problem + "\n\n" + std::string(Usage()));
  }
  // Zero hosts gets through the parser and fails in PlanFleet, so the status is 1 and no help
  // screen follows.
  Outcome plan = run({"--hosts", "0"});
  EXPECT_EQ(plan.status, 1);
  EXPECT_EQ(plan.err, "fleet-sim: the fleet holds between 1 and 60000 hosts\n");
}

TEST_F(FleetSimMainTest, ExitsWithTheCommandsStatusAndWritesItsRecord) {
  std::string record = dir_ + "/record.json";
  // The shell reaches exit 3 only if the configuration file exists and HOME is the fleet's own
  // home directory; a failed test would give another status.
  Outcome o = run({"--quiet", "--require-netns", "--hosts", "2", "--record", record, "--", "/bin/sh", "-c",
                   "test -f \"$FLEET_SIM_CONFIG\" && test \"$HOME\" = \"$FLEET_SIM_DIR/home\" && exit 3"});
  // 77 is what fleet-sim returns when --require-netns cannot be met, which says nothing about the
  // code under test.
  if (o.status == 77) GTEST_SKIP() << "no private network namespace: " << o.err;
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_EQ(o.err, "");
  // With exceptions turned off, broken JSON gives a discarded value that is not an object, so the
  // next check can print the file's text.
  auto parsed = nlohmann::json::parse(slurp(record), nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << slurp(record);
  // The command contacts no agent, so the list is empty and max_open stays 0.
  EXPECT_EQ(parsed["connections"], nlohmann::json::array());
  EXPECT_EQ(parsed["max_open"], 0);
  EXPECT_GT(parsed["command_peak_rss_kb"].get<long>(), 0);
  for (const char* key : {"samples", "max_open", "command_peak_rss_kb", "connections"}) EXPECT_TRUE(parsed.contains(key));

  Outcome missing = run({"--quiet", "--require-netns", "--hosts", "1", "--", dir_ + "/nonexistent"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_THAT(missing.err, HasSubstr("fleet-sim: cannot run " + dir_ + "/nonexistent: No such file or directory"));
}

TEST_F(FleetSimMainTest, SigtermReachesTheCommandAndTheFleetCleansUp) {
  std::string fleet_dir = dir_ + "/fleet";
  // The PIDs go to a temporary name first and the rename makes "started" appear complete, so the
  // test cannot read half a list. exec then puts sleep in the shell's place, so the signal sent to
  // the command's PID ends the sleep itself.
  Child child = start({"--quiet", "--require-netns", "--hosts", "1", "--dir", fleet_dir, "--", "/bin/sh", "-c",
                       "cd \"$FLEET_SIM_DIR\" && echo $FLEET_SIM_AGENT_PIDS >pids && mv pids started && exec sleep 30"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (!std::filesystem::exists(fleet_dir + "/started") && std::chrono::steady_clock::now() < deadline) {
    // Stops waiting early if fleet-sim has already ended, with its status kept for the skip below.
    if (child.Poll(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == 77) GTEST_SKIP() << "no private network namespace";
  ASSERT_TRUE(std::filesystem::exists(fleet_dir + "/started")) << slurp(dir_ + "/err");
  auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  Outcome o = finish(child);
  // A command ended by a signal is reported in the shell's manner: 128 + 15 = 143 for SIGTERM on
  // Linux.
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
  // The limit is well below the 30 seconds of sleep, so the command cannot simply have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The agents were stopped and reaped before fleet-sim ended.
  std::istringstream pids(slurp(fleet_dir + "/started"));
  int agents = 0;
  // Signal 0 delivers nothing and just tests whether the PID exists. An unreaped zombie would
  // still count as existing.
  for (pid_t pid; pids >> pid; ++agents) EXPECT_NE(kill(pid, 0), 0) << "agent " << pid << " outlived the fleet";
  // Without this count an empty PID list would pass the loop unnoticed.
  EXPECT_EQ(agents, 1);
}

}  // namespace
}  // namespace zembrant::fleetsim
