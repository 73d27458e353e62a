// Closed descriptors, lost output, hostile agent messages and interrupts,
// through the built tool in a simulated fleet.
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/environment/tool_run.h"
#include "tests/fanout/fleet_run.h"

namespace zembrant::environmenttest {
namespace {

using fanouttest::FleetRun;
using fanouttest::FleetRunOptions;
using fanouttest::RunInFleet;
using ::testing::HasSubstr;

#define SKIP_WITHOUT_NETWORK(run) \
  if ((run).status == 77) GTEST_SKIP() << "no private network namespace: " << (run).err

// The tool under `script`, a shell script that gets the tool's path and
// arguments as "$0" "$@".
FleetRun runUnder(const std::string& script, std::vector<std::string> fleet, std::vector<std::string> tool,
                  bool json) {
  FleetRunOptions options;
  options.fleet = std::move(fleet);
  options.tool = std::move(tool);
  options.prefix = {"/bin/bash", "-c", script};
  options.json = json;
  return RunInFleet(options);
}

// Connections on which the agent got the whole call and saw a clean end.
size_t cleanCalls(const FleetRun& run) {
  size_t n = 0;
  for (const auto& c : run.record["connections"]) {
    n += c.value("calls", 0) == 1 && c.value("handshake_error", "") == "" && c.value("end", "") == "EOF" ? 1 : 0;
  }
  return n;
}

// A parent that leaves standard descriptors closed must not get log lines
// written into an agent's connection. A closed standard input or error is
// filled and the run goes on; a closed standard output is lost output, as a
// full disk is: reported once on standard error (when that is open), no host
// contacted, status 1.
TEST(FleetEnvironmentTest, ClosedStandardDescriptorsNeverBecomeAConnection) {
  struct Case {
    const char* script;
    size_t contacted;
    std::string err;  // standard error, the date masked
  } cases[] = {
      {R"(exec "$0" "$@" <&- 2>&-)", 8, ""},
      {R"("$0" "$@" >&-; echo "status=$?" >&2)", 0,
       "DATE error logging: write fd 1: Bad file descriptor\nstatus=1\n"},
      {R"("$0" "$@" <&- >&- 2>&-; echo "status=$?" >&2)", 0, "status=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FleetRun run = runUnder(c.script, {"--hosts", "8"}, {"run", "uptime"}, true);
    SKIP_WITHOUT_NETWORK(run);
    if (c.contacted > 0) {
      EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(run.record["connections"].size(), c.contacted);
    EXPECT_EQ(cleanCalls(run), c.contacted) << run.record.dump();
    std::string err = std::regex_replace(run.err, std::regex("[0-9/]{10} [0-9:]{8}"), "DATE");
    // What fleet-sim says after the tool ends is not the tool's.
    err = std::regex_replace(err, std::regex("fleet-sim: [^\n]*\n?"), "");
    EXPECT_EQ(err, c.err);
  }
}

// Output that is gone for good is reported once, no host is contacted after
// it, and the status says the run failed.
TEST(FleetEnvironmentTest, LostOutputIsReportedOnceAndStopsTheFanOut) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    FleetRun run = runUnder(R"("$0" "$@" >/dev/full; echo "status=$?" >&2)", {"--hosts", "50"},
                            {"run", "uptime"}, json);
    SKIP_WITHOUT_NETWORK(run);
    // "Fetching instance list" already failed: nothing was contacted.
    EXPECT_EQ(run.record["connections"].size(), 0u);
    auto err = Lines(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_THAT(err[0], ::testing::MatchesRegex(
                            "[0-9/]{10} [0-9:]{8} error logging: write fd 1: No space left on device"));
    EXPECT_EQ(err[1], "status=1");
  }
  // A reader that leaves: the hosts in flight finish, the queued ones are
  // left alone.
  FleetRun run = runUnder(R"("$0" "$@" | head -n 1 >/dev/null; echo "status=${PIPESTATUS[0]}" >&2)",
                          {"--hosts", "1500", "--latency", "500"}, {"run", "uptime"}, false);
  SKIP_WITHOUT_NETWORK(run);
  size_t contacted = run.record["connections"].size();
  EXPECT_GE(contacted, 1u);
  EXPECT_LE(contacted, 1000u) << "queued hosts were contacted after the output was lost";
  EXPECT_EQ(cleanCalls(run), contacted) << "a call in flight was cut short";
  auto err = Lines(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_THAT(err[0], HasSubstr(" error logging: write fd 1: Broken pipe"));
  EXPECT_EQ(err[1], "status=1");
}

// An agent's message cannot drive the terminal.
TEST(FleetEnvironmentTest, ControlCharactersInAnAgentMessageAreShownEscaped) {
  FleetRunOptions options;
  options.fleet = {"--hosts", "2", "--host-agent", "0=message=x\033]0;pwned\a\033[2J\033[1A\033[2KFAKE\tend"};
  options.tool = {"run", "uptime"};
  options.json = false;
  FleetRun run = RunInFleet(options);
  SKIP_WITHOUT_NETWORK(run);
  EXPECT_THAT(run.out, HasSubstr("] x\\x1b]0;pwned\\a\\x1b[2J\\x1b[1A\\x1b[2KFAKE\tend \033[34maddress\033[0m="));
  EXPECT_FALSE(std::regex_search(run.out, std::regex("\033[^\\[]"))) << "a raw escape outside the colour codes";
  EXPECT_EQ(run.out.find('\a'), std::string::npos);
  options.json = true;
  run = RunInFleet(options);
  EXPECT_EQ(run.HostLines()["host-00000"]["message"], "x\033]0;pwned\a\033[2J\033[1A\033[2KFAKE\tend");
}

// The script sends `signals` (e.g. "INT" or "INT INT") to the tool, the
// first one after `after` seconds and the others 0.3 s apart, and reports
// the tool's status and the milliseconds from the first signal to its end.
std::string interrupting(const std::string& signals, const std::string& after) {
  return "set -m; \"$0\" \"$@\" & pid=$!; sleep " + after + "; first=1; start=$(date +%s%N); for s in " +
         signals + "; do [ $first = 1 ] || sleep 0.3; first=0; kill -$s $pid; done; wait $pid; status=$?; " +
         "echo \"status=$status waited=$(( ($(date +%s%N) - start) / 1000000 ))\" >&2";
}

// The milliseconds the script above reports.
long waited(const FleetRun& run) {
  std::smatch m;
  if (!std::regex_search(run.err, m, std::regex("waited=([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

// The first interrupt lets the calls in flight end and log their lines;
// the hosts still queued are not contacted; the status tells the signal.
TEST(FleetEnvironmentTest, AnInterruptLetsTheCallsInFlightEndWithTheirLines) {
  for (auto [signal, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    SCOPED_TRACE(signal);
    FleetRun run = runUnder(interrupting(signal, "1.5"), {"--hosts", "1200", "--latency", "3000"},
                            {"run", "uptime", "--summary"}, true);
    SKIP_WITHOUT_NETWORK(run);
    ASSERT_THAT(run.err, HasSubstr("status=" + std::to_string(status))) << run.err;
    // The tool's own count of the hosts it started and left alone.
    std::smatch m;
    bool counted = std::regex_search(run.out, m, std::regex(R"re("contacted":"([0-9]+)","not_contacted":"([0-9]+)")re"));
    EXPECT_TRUE(counted) << run.out;
    size_t contacted = counted ? std::stoul(m[1]) : 0, left = counted ? std::stoul(m[2]) : 0;
    EXPECT_EQ(contacted + left, 1200u);
    EXPECT_GT(contacted, 0u);
    EXPECT_GT(left, 0u) << "queued hosts were contacted after the interrupt";
    // Every host started has its one line, and no other host has one.
    EXPECT_EQ(run.HostLineCount(), contacted) << run.out;
    EXPECT_EQ(run.HostLines().size(), contacted) << "a host has two lines";
    // Every agent that got the call is in a line that says how it went.
    std::map<std::string, std::string> level_by_address;
    size_t answered = 0;
    for (const auto& [host, line] : run.HostLines()) {
      level_by_address[line["fields"]["address"]] = line["level"];
      answered += line["level"] == "info" ? 1 : 0;
    }
    size_t called = 0;
    for (const auto& c : run.record["connections"]) {
      if (c.value("calls", 0) != 1) continue;
      ++called;
      std::string local = c.value("local", "");
      EXPECT_EQ(level_by_address.count(local.substr(0, local.rfind(':'))), 1u) << c.dump();
    }
    EXPECT_LE(called, contacted);
    EXPECT_GT(answered, 0u) << "no call in flight was let to end";
    EXPECT_THAT(run.out, HasSubstr("\"message\":\"Stopped before every host was contacted\""));
    // The summary counts the hosts left alone apart from those that failed.
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(run.out, summary, std::regex(R"re(\{[^\n]*"message":"Summary"[^\n]*)re"))) << run.out;
    nlohmann::json counts = nlohmann::json::parse(summary.str())["fields"];
    EXPECT_EQ(counts.value("not_contacted", -1), static_cast<int64_t>(left)) << counts.dump();
    EXPECT_EQ(counts.value("ok", -1), static_cast<int64_t>(answered)) << counts.dump();
    EXPECT_EQ(counts.value("failed", -1), static_cast<int64_t>(contacted - answered)) << counts.dump();
  }
}

// A second interrupt ends the tool at once, and never inside a line.
TEST(FleetEnvironmentTest, ASecondInterruptEndsTheRunAtOnceBetweenLines) {
  FleetRun run = runUnder(interrupting("INT INT", "1.5"), {"--hosts", "300", "--latency", "20000"},
                          {"run", "uptime"}, false);
  SKIP_WITHOUT_NETWORK(run);
  EXPECT_THAT(run.err, HasSubstr("status=130"));
  long ms = waited(run);
  EXPECT_GE(ms, 0) << run.err;
  EXPECT_LT(ms, 10000) << "the second interrupt did not end the run before the agents answered";
  EXPECT_THAT(run.out, HasSubstr("Interrupted: no further hosts are contacted, waiting for the calls in flight "
                                 "(interrupt again to stop at once)"));
  EXPECT_EQ(run.HostLineCount(), 0u);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n') << "the last line was cut short";
  for (const std::string& line : Lines(run.out)) {
    EXPECT_THAT(line, ::testing::MatchesRegex("\033\\[3[34]m  (INFO|WARN)\033\\[0m\\[[0-9]{4}\\] .*")) << line;
  }
}

// Before the fan-out nothing has been contacted: an interrupt ends the tool
// at once.
TEST(FleetEnvironmentTest, AnInterruptBeforeTheFanOutEndsTheToolAtOnce) {
  FleetRun run = runUnder(interrupting("TERM", "0.5"), {"--hosts", "200"},
                          {"run", "uptime", "--target", "count(1..1000, {count(1..9000, {# > 0}) > 0}) > 0"},
                          true);
  SKIP_WITHOUT_NETWORK(run);
  EXPECT_THAT(run.err, HasSubstr("status=143"));
  EXPECT_EQ(run.record["connections"].size(), 0u);
  long ms = waited(run);
  EXPECT_GE(ms, 0) << run.err;
  EXPECT_LT(ms, 5000) << "the tool went on filtering";
}

}  // namespace
}  // namespace zembrant::environmenttest
