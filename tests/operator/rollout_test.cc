// How a rollout is shaped and read, through the built tool against a
// simulated fleet in a private network namespace: --parallel, --batch and
// --batch-wait, --max-failures, --timeout, --group and --output-dir.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"

namespace zembrant::fanouttest {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

#define FLEET_OR_SKIP(run, ...)                                                       \
  FleetRun run = RunInFleet(__VA_ARGS__);                                             \
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err; \
  ASSERT_GE(run.status, 0) << run.err

FleetRunOptions fleet(std::vector<std::string> fleet_args, std::vector<std::string> tool, bool json = true) {
  FleetRunOptions o;
  o.fleet = std::move(fleet_args);
  o.tool = std::move(tool);
  o.json = json;
  return o;
}

std::string hostName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "host-%05d", i);
  return name;
}

std::vector<json> linesWithMessage(const FleetRun& run, const std::string& message) {
  std::vector<json> out;
  for (const json& line : run.lines) {
    if (line.is_object() && line.value("message", "") == message) out.push_back(line);
  }
  return out;
}

// The host lines in the order they were written.
std::vector<json> hostLines(const FleetRun& run) {
  std::vector<json> out;
  for (const json& line : run.lines) {
    if (line.is_object() && line.contains("fields") && line["fields"].contains("host")) out.push_back(line);
  }
  return out;
}

// Seconds since the epoch of an RFC 3339 timestamp, its zone ignored (every
// line of one run has the same).
double secondsOf(const std::string& timestamp) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  if (std::sscanf(timestamp.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  auto days = std::chrono::sys_days(std::chrono::year(y) / mo / d).time_since_epoch().count();
  return static_cast<double>(days) * 86400 + h * 3600 + mi * 60 + s;
}

const json& summaryOf(const FleetRun& run) {
  static const json none;
  for (const json& line : run.lines) {
    if (line.is_object() && line.value("message", "") == "Summary") return line["fields"];
  }
  return none;
}

// --- --parallel ----------------------------------------------------------

TEST(ParallelTest, TheMostConnectionsOpenNeverExceedTheWindow) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    int window;
  } cases[] = {
      {{"--parallel", "1"}, {}, 1},
      {{"--parallel", "5"}, {}, 5},
      {{}, {{"FLEET.PARALLEL", "3"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    FleetRunOptions o = fleet({"--hosts", "16", "--latency", "150"}, {"run", "uptime"});
    o.tool.insert(o.tool.end(), c.flags.begin(), c.flags.end());
    o.env = c.env;
    FLEET_OR_SKIP(run, o);
    EXPECT_EQ(run.status, 0) << run.err;
    auto hosts = hostLines(run);
    ASSERT_EQ(hosts.size(), 16u) << run.out;
    for (const json& line : hosts) EXPECT_EQ(line["level"], "info") << line.dump();
    EXPECT_EQ(run.record["connections"].size(), 16u);
    int most = run.record["max_open"].get<int>();
    EXPECT_LE(most, c.window);
    EXPECT_GE(most, 1);
    // A window, not one host after another: with 150 ms per answer, more
    // than one is seen open at once.
    if (c.window > 1) {
      EXPECT_GE(most, 2);
    }
  }
}

// --- --batch and --batch-wait --------------------------------------------

TEST(BatchTest, WavesNeverOverlapTakeHostsByNameAndKeepTheWait) {
  for (const char* batch : {"3", "34%"}) {
    SCOPED_TRACE(batch);
    // The first host of each wave is slow: without waves the fast hosts of
    // later waves would be done before it.
    FLEET_OR_SKIP(run, fleet({"--hosts", "9", "--slow", "0,3,6", "--slow-delay", "400"},
                             {"run", "uptime", "--batch", batch, "--batch-wait", "600ms"}));
    EXPECT_EQ(run.status, 0) << run.err;
    auto hosts = hostLines(run);
    ASSERT_EQ(hosts.size(), 9u) << run.out;
    for (int wave = 0; wave < 3; ++wave) {
      std::set<std::string> seen, want;
      for (int i = 0; i < 3; ++i) {
        seen.insert(hosts[wave * 3 + i]["fields"]["host"].get<std::string>());
        want.insert(hostName(wave * 3 + i));
      }
      EXPECT_EQ(seen, want) << "wave " << wave << "\n" << run.out;
    }
    // The pause lies between the last line of a wave and the first of the next.
    for (int wave = 1; wave < 3; ++wave) {
      double gap = secondsOf(hosts[wave * 3]["timestamp"]) - secondsOf(hosts[wave * 3 - 1]["timestamp"]);
      EXPECT_GE(gap, 0.6) << "before wave " << wave;
    }
    EXPECT_LE(run.record["max_open"].get<int>(), 3);
    EXPECT_EQ(run.record["connections"].size(), 9u);
  }
}

TEST(BatchTest, AShareOfAFewHostsIsAtLeastOne) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "3", "--latency", "100"}, {"run", "uptime", "--batch", "1%"}));
  EXPECT_EQ(run.status, 0);
  auto hosts = hostLines(run);
  ASSERT_EQ(hosts.size(), 3u) << run.out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hosts[i]["fields"]["host"], hostName(i));
  EXPECT_LE(run.record["max_open"].get<int>(), 1);
}

// --- --max-failures -------------------------------------------------------

TEST(MaxFailuresTest, TheBudgetStopsNewHostsAndCountsThemExactly) {
  struct Case {
    const char* what;
    std::vector<std::string> fleet;
    std::vector<std::string> flags;
    size_t contacted, ok, failed;
    int limit;
    int status;
  } cases[] = {
      // One host at a time: the third failure is one more than two.
      {"a count, one at a time", {"--hosts", "10", "--failing", "0-9"}, {"--parallel", "1", "--max-failures", "2", "--strict"}, 3, 0, 3, 2, 2},
      {"a share, one at a time", {"--hosts", "10", "--failing", "0-9"}, {"--parallel", "1", "--max-failures", "20%"}, 3, 0, 3, 2, 0},
      {"no failure allowed", {"--hosts", "10", "--failing", "0-9"}, {"--parallel", "1", "--max-failures", "0"}, 1, 0, 1, 0, 0},
      // In waves: the first wave is in flight when two of it fail; it ends
      // with its lines and no later wave starts.
      {"in waves", {"--hosts", "12", "--failing", "1,2", "--latency", "300"}, {"--batch", "4", "--max-failures", "1", "--strict"}, 4, 2, 2, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FleetRunOptions o = fleet(c.fleet, {"run", "uptime", "--summary"});
    o.tool.insert(o.tool.end(), c.flags.begin(), c.flags.end());
    FLEET_OR_SKIP(run, o);
    EXPECT_EQ(run.status, c.status) << run.err;
    const size_t hosts = c.fleet[1] == "12" ? 12 : 10;
    EXPECT_EQ(hostLines(run).size(), c.contacted) << run.out;
    EXPECT_EQ(run.record["connections"].size(), c.contacted);
    auto warnings = linesWithMessage(
        run, "More hosts failed than --max-failures allows: no further hosts are contacted, waiting for the calls in flight");
    ASSERT_EQ(warnings.size(), 1u) << run.out;
    EXPECT_EQ(warnings[0]["level"], "warn");
    EXPECT_EQ(warnings[0]["fields"], json({{"failed", c.limit + 1}, {"max_failures", c.limit}}));
    const json& summary = summaryOf(run);
    EXPECT_EQ(summary.value("hosts", -1), static_cast<int>(hosts)) << summary.dump();
    EXPECT_EQ(summary.value("ok", -1), static_cast<int>(c.ok)) << summary.dump();
    EXPECT_EQ(summary.value("failed", -1), static_cast<int>(c.failed)) << summary.dump();
    EXPECT_EQ(summary.value("not_contacted", -1), static_cast<int>(hosts - c.contacted)) << summary.dump();
  }
}

TEST(MaxFailuresTest, ABudgetNotSpentChangesNothing) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "6", "--failing", "1,4"}, {"run", "uptime", "--max-failures", "2"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(hostLines(run).size(), 6u) << run.out;
  EXPECT_EQ(run.lines.size(), 7u) << run.out;  // the listing's line and one per host
}

// --- bad values -----------------------------------------------------------

TEST(RolloutValuesTest, ABadValueIsOneErrorBeforeAnyHostIsContacted) {
  const std::string parallel = "want a number of hosts from 1 to 1000";
  const std::string batch = "want a number of hosts from 1 up, or a share of them from 1% to 100%, such as \"20\" or \"10%\"";
  const std::string failures =
      "want a number of hosts from 0 up, or a share of them from 0% to 100%, such as \"20\" or \"10%\"";
  const std::string wait = "want a duration from 0 and at most 24h, such as \"30s\", \"2m\" or \"1h30m\"";
  const std::string timeout = "want a duration above 0 and at most 24h, such as \"30s\", \"2m\" or \"1h30m\"";
  auto library = [](const std::string& flag, const std::string& value) {
    return "invalid argument \"" + value + "\" for \"--" + flag + "\" flag: parsing \"" + value + "\": invalid syntax";
  };
  struct Case {
    std::string flag, value;
    bool from_environment;
    std::string error;
  } cases[] = {
      {"parallel", "0", false, "invalid --parallel \"0\": " + parallel},
      {"parallel", "1001", false, "invalid --parallel \"1001\": " + parallel},
      {"parallel", "-1", false, "invalid --parallel \"-1\": " + parallel},
      {"parallel", "abc", false, library("parallel", "abc")},
      {"parallel", "150%", false, library("parallel", "150%")},
      {"parallel", "abc", true, "invalid --parallel \"abc\": " + parallel},
      {"parallel", "0", true, "invalid --parallel \"0\": " + parallel},
      {"batch", "0", false, "invalid --batch \"0\": " + batch},
      {"batch", "-1", false, "invalid --batch \"-1\": " + batch},
      {"batch", "abc", false, "invalid --batch \"abc\": " + batch},
      {"batch", "150%", false, "invalid --batch \"150%\": " + batch},
      {"batch", "0%", true, "invalid --batch \"0%\": " + batch},
      {"max-failures", "-1", false, "invalid --max-failures \"-1\": " + failures},
      {"max-failures", "abc", false, "invalid --max-failures \"abc\": " + failures},
      {"max-failures", "150%", true, "invalid --max-failures \"150%\": " + failures},
      {"batch-wait", "abc", false, "invalid --batch-wait \"abc\": " + wait},
      {"batch-wait", "-1s", false, "invalid --batch-wait \"-1s\": " + wait},
      {"batch-wait", "25h", true, "invalid --batch-wait \"25h\": " + wait},
      {"timeout", "0", false, "invalid --timeout \"0\": " + timeout},
      {"timeout", "10", false, "invalid --timeout \"10\": " + timeout},
      {"timeout", "abc", true, "invalid --timeout \"abc\": " + timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + "=" + c.value + (c.from_environment ? " (environment)" : ""));
    FleetRunOptions o = fleet({"--hosts", "2"}, {"run", "uptime"});
    if (c.from_environment) {
      std::string variable = "FLEET." + c.flag;
      for (char& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      o.env[variable] = c.value;
    } else {
      o.tool.insert(o.tool.end(), {"--" + c.flag, c.value});
    }
    FLEET_OR_SKIP(run, o);
    if (c.error.starts_with("invalid argument")) {
      // The command line's own error, written before the log is set up:
      // nothing else is done.
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(" error " + c.error + "\n"));
    } else {
      ASSERT_EQ(run.lines.size(), 1u) << run.out;
      EXPECT_EQ(run.lines[0]["level"], "error");
      EXPECT_EQ(run.lines[0]["message"], c.error);
    }
    EXPECT_EQ(run.record["connections"].size(), 0u);
  }
}

// --- --timeout ------------------------------------------------------------

// A command of 12 seconds on real agents whose own bound is raised: it
// answers within a raised deadline and fails at the default one.
TEST(TimeoutTest, ALongCommandNeedsTheDeadlineRaised) {
  const std::vector<std::string> agents = {"--real-agent", "--hosts", "1", "--agent-arg=--call-timeout=40s"};
  FLEET_OR_SKIP(raised, fleet(agents, {"run", "sleep", "12", "--timeout", "30s"}));
  EXPECT_EQ(raised.status, 0);
  auto hosts = hostLines(raised);
  ASSERT_EQ(hosts.size(), 1u) << raised.out;
  EXPECT_EQ(hosts[0]["level"], "info") << hosts[0].dump();
  EXPECT_GE(raised.wall, std::chrono::seconds(12));

  FleetRunOptions from_file = fleet(agents, {"run", "sleep", "12"});
  from_file.env["FLEET.TIMEOUT"] = "1m";
  FLEET_OR_SKIP(environment, from_file);
  ASSERT_EQ(hostLines(environment).size(), 1u) << environment.out;
  EXPECT_EQ(hostLines(environment)[0]["level"], "info");

  // An agent with its default bound (8 s) ends the command there itself,
  // whatever deadline the tool gives, and the host's line is its error.
  FLEET_OR_SKIP(bounded, fleet({"--real-agent", "--hosts", "1"}, {"run", "sleep", "12", "--timeout", "30s"}));
  hosts = hostLines(bounded);
  ASSERT_EQ(hosts.size(), 1u) << bounded.out;
  EXPECT_EQ(hosts[0]["level"], "error");
  EXPECT_THAT(hosts[0]["message"].get<std::string>(), HasSubstr("did not finish within 8"));

  FLEET_OR_SKIP(plain, fleet(agents, {"run", "sleep", "12"}));
  hosts = hostLines(plain);
  ASSERT_EQ(hosts.size(), 1u) << plain.out;
  EXPECT_EQ(hosts[0]["level"], "error");
  EXPECT_EQ(hosts[0]["message"], "context deadline exceeded");
  EXPECT_GE(plain.wall, std::chrono::seconds(10));
}

// --- --group --------------------------------------------------------------

TEST(GroupTest, OneObjectPerOutcomeWithEveryHostInJSON) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "7", "--failing", "4,5"}, {"run", "uptime", "--group", "--summary"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(hostLines(run).empty()) << run.out;
  // The listing's line, two groups (most hosts first), the summary and its failure line.
  ASSERT_EQ(run.lines.size(), 5u) << run.out;
  const json& answered = run.lines[1];
  EXPECT_EQ(answered["level"], "info");
  EXPECT_EQ(answered["message"], "ran: uptime");
  EXPECT_EQ(answered["fields"], json({{"count", 5},
                                      {"hosts", {hostName(0), hostName(1), hostName(2), hostName(3), hostName(6)}},
                                      {"state", 1}}));
  const json& failed = run.lines[2];
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["fields"], json({{"count", 2}, {"hosts", {hostName(4), hostName(5)}}}));
  EXPECT_FALSE(failed["message"].get<std::string>().empty());
  EXPECT_EQ(run.lines[3]["message"], "Summary");
  EXPECT_EQ(run.lines[3]["fields"]["failed"], 2);
}

TEST(GroupTest, TextBlocksFoldTheHostNames) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "7", "--refusing", "4"}, {"service", "restart", "nginx", "--group"}, false));
  EXPECT_EQ(run.status, 0);
  std::string out = MaskCounter(run.out);
  EXPECT_THAT(out, HasSubstr("\033[34m  INFO\033[0m[NNNN] 6 hosts: host-[00000-00003,00005-00006]\n"
                             "nginx restarted"));
  EXPECT_THAT(out, HasSubstr(" \033[34mstate\033[0m=CHANGED\n"));
  EXPECT_THAT(out, HasSubstr("\033[31m ERROR\033[0m[NNNN] 1 host: host-00004\n"
                             "dial tcp 127.1.0.5:1337: connect: connection refused"));
  EXPECT_EQ(out.find("host="), std::string::npos) << out;
}

// --- --output-dir ---------------------------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OutputDirTest, EveryAnswerLandsInItsHostsFileAndTheLinesStayAsTheyAre) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/answers";
  // An answer from an earlier run, also reachable under another name: it is
  // replaced by a new file, not written over.
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  { std::ofstream(out + "/" + hostName(0)) << "old"; }
  ASSERT_EQ(::link((out + "/" + hostName(0)).c_str(), (dir.path() + "/kept").c_str()), 0);
  const std::string fresh = dir.path() + "/made";

  for (const std::string& target : {out, fresh}) {
    SCOPED_TRACE(target);
    FLEET_OR_SKIP(plain, fleet({"--hosts", "4", "--failing", "3"}, {"run", "uptime"}));
    FLEET_OR_SKIP(run, fleet({"--hosts", "4", "--failing", "3"}, {"run", "uptime", "--output-dir", target}));
    EXPECT_EQ(run.status, 0);
    std::map<std::string, json> with = run.HostLines(), without = plain.HostLines();
    ASSERT_EQ(with.size(), 4u) << run.out;
    for (auto& [host, line] : with) {
      EXPECT_EQ(line["message"], without[host]["message"]) << host;
      EXPECT_EQ(line["fields"], without[host]["fields"]) << host;
      EXPECT_EQ(line["level"], without[host]["level"]) << host;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slurp(target + "/" + hostName(i)), "ran: uptime") << i;
    EXPECT_EQ(slurp(target + "/" + hostName(3)), with[hostName(3)]["message"].get<std::string>() + "\n");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(target)) ++files;
    EXPECT_EQ(files, 4u) << "no temporary file is left behind";
  }
  EXPECT_EQ(slurp(dir.path() + "/kept"), "old");
  struct stat made {};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
}

TEST(OutputDirTest, ADirectoryThatCannotBeMadeIsTheCommandsError) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  FLEET_OR_SKIP(run, fleet({"--hosts", "2"}, {"run", "uptime", "--output-dir", file + "/sub"}));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back()["level"], "error");
  EXPECT_THAT(run.lines.back()["message"].get<std::string>(), HasSubstr("cannot make the output directory"));
  EXPECT_EQ(run.record["connections"].size(), 0u);
}

}  // namespace
}  // namespace zembrant::fanouttest
