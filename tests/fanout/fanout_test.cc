// The fleet commands end to end: the built tool against a simulated fleet
// (inventory emulator, TLS agents on 127.x.y.z:1337) in a private network
// namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"

namespace zembrant::fanouttest {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// A macro rather than a function, because GTEST_SKIP and ASSERT_EQ return from the function they
// stand in; use it directly in a test body. It declares `run` in that scope, so a second use in
// one test needs another name, and it expands to several statements, so it can't be the body of an
// unbraced if. It is variadic because the commas inside braced lists would otherwise split the
// argument.
#define RUN_OR_SKIP(run, ...)                                                   \
  FleetRun run = RunInFleet(__VA_ARGS__);                                       \
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err; \
  ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 2000)

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set for the address and thread sanitizers, which are what the two macros announce.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Fleets of thousands take minutes when every process runs sanitized; the
// plain build runs them, and the sanitized one the smaller cases.
#define SKIP_WHEN_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "fleet of thousands skipped in a sanitized build"

// Leaves prefix and env empty and own_network true, so the run gets a private network of its own.
// Inside this function `json` is the flag and hides the json type.
FleetRunOptions fleet(std::vector<std::string> fleet_args, std::vector<std::string> tool, bool json = true) {
  FleetRunOptions o;
  o.fleet = std::move(fleet_args);
  o.tool = std::move(tool);
  o.json = json;
  return o;
}

// "ESC[<colour>m<label>ESC[0m[NNNN] <message padded to 25>" and fields, as the text form writes.
std::string textLine(int colour, const std::string& label, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  // Pads by bytes and never cuts: "ran: uptime" has 11 and gets 14 blanks, while a message of 25
  // or more gets none.
  std::string padded = message;
  if (padded.size() < 25) padded.append(25 - padded.size(), ' ');
  // The label is right-aligned to six characters, so "INFO" gets two blanks. It must not be longer
  // than six: the unsigned subtraction would wrap to a huge count.
  std::string line = "\033[" + std::to_string(colour) + "m" + std::string(6 - label.size(), ' ') + label +
                     "\033[0m[NNNN] " + padded;
  for (const auto& [name, value] : fields) {
    line += " \033[" + std::to_string(colour) + "m" + name + "\033[0m=" + value;
  }
  return line + "\n";
}

// getline drops the newline and it is added back, so that an element compares equal to a textLine
// result. A message that itself holds newlines is spread over several elements.
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(MaskCounter(line) + "\n");
  return lines;
}

TEST(FanOutTest, OneHostGetsOneConnectionAndOneLine) {
  RUN_OR_SKIP(run, fleet({"--hosts", "1"}, {"run", "uptime"}));
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Fetching instance list");
  const json& line = run.lines[1];
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["message"], "ran: uptime");
  // Comparing the whole object also rejects extra fields. The JSON form gives the state as a
  // number, where the text form writes its name.
  EXPECT_EQ(line["fields"], json({{"address", "127.1.0.1"}, {"host", "host-00000"}, {"state", 1}}));
  EXPECT_EQ(run.record["connections"].size(), 1u);
  // The count is sampled: a single short call may start and end between
  // two samples, but never shows as more than one.
  EXPECT_LE(run.record["max_open"].get<int>(), 1);
}

TEST(FanOutTest, TheTargetSelectsTheHostsThatAreContacted) {
  // The expected names take every second host as prod: of indices 0 to 5 those are 0, 2 and 4.
  RUN_OR_SKIP(run, fleet({"--hosts", "6"}, {"run", "uptime", "--target", "Labels[\"env\"] == \"prod\""}));
  auto hosts = run.HostLines();
  EXPECT_EQ(hosts.size(), 3u);
  for (const char* name : {"host-00000", "host-00002", "host-00004"}) EXPECT_TRUE(hosts.contains(name)) << name;
  EXPECT_EQ(run.record["connections"].size(), 3u);
}

TEST(FanOutTest, FifteenHundredHostsNeverOpenMoreThanAThousandConnections) {
  SKIP_WHEN_SANITIZED();
  RUN_OR_SKIP(run, fleet({"--hosts", "1500", "--latency", "2000"}, {"run", "uptime"}));
  auto hosts = run.HostLines();
  // HostLineCount counts lines and HostLines distinct names, so both are needed: one host logged
  // twice and another left out would still give 1500 lines, but only 1499 names.
  EXPECT_EQ(run.HostLineCount(), 1500u);
  EXPECT_EQ(hosts.size(), 1500u);
  // ASSERT stops at the first bad host, which keeps a general failure from printing 1500 times.
  for (const auto& [name, line] : hosts) ASSERT_EQ(line["level"], "info") << line.dump();
  EXPECT_EQ(run.record["connections"].size(), 1500u);
  EXPECT_LE(run.record["max_open"].get<int>(), 1000);
  // Each agent holds its connection for 2 s: contacted one by one, at most a
  // few would be open at once. How many overlap depends on the machine.
  EXPECT_GE(run.record["max_open"].get<int>(), 100) << "hosts were not contacted in parallel";
}

TEST(FanOutTest, MoreHostsThanWorkersAndQueueAllGetTheirLine) {
  SKIP_WHEN_SANITIZED();
  RUN_OR_SKIP(run, fleet({"--hosts", "11100"}, {"run", "uptime"}));
  auto hosts = run.HostLines();
  EXPECT_EQ(run.HostLineCount(), 11100u);
  EXPECT_EQ(hosts.size(), 11100u);
  size_t ok = 0;
  // Adds 1 per info line, so a failure reports one total rather than thousands of lines.
  for (const auto& [name, line] : hosts) ok += line["level"] == "info";
  EXPECT_EQ(ok, 11100u);
  EXPECT_LE(run.record["max_open"].get<int>(), 1000);
}

TEST(FanOutTest, ARefusedConnectionIsThatHostsErrorLine) {
  // `--refusing` takes a host index counted from 0, while the last part of the address counts from
  // 1: index 1 is host-00001 at 127.1.0.2.
  RUN_OR_SKIP(run, fleet({"--hosts", "2", "--refusing", "1"}, {"run", "uptime"}));
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 2u);
  // The size is asserted first because operator[] on the map would add a null entry for a missing
  // name.
  EXPECT_EQ(hosts["host-00000"]["level"], "info");
  const json& refused = hosts["host-00001"];
  EXPECT_EQ(refused["level"], "error");
  EXPECT_EQ(refused["message"], "dial tcp 127.1.0.2:1337: connect: connection refused");
  EXPECT_EQ(refused["fields"], json({{"address", "127.1.0.2"}, {"host", "host-00001"}}));
}

TEST(FanOutTest, ASilentAgentGetsTheDeadlineErrorAndItsConnectionIsClosed) {
  RUN_OR_SKIP(run, fleet({"--hosts", "2", "--silent", "0"}, {"run", "uptime"}));
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts["host-00001"]["level"], "info");
  const json& silent = hosts["host-00000"];
  EXPECT_EQ(silent["level"], "error");
  EXPECT_EQ(silent["message"], "context deadline exceeded");
  EXPECT_EQ(silent["fields"], json({{"address", "127.1.0.1"}, {"host", "host-00000"}}));
  // The call has to wait out its deadline; a faster end would mean that the error came from
  // something else.
  EXPECT_GE(run.wall, std::chrono::seconds(10));
  auto conns = run.ConnectionsTo("127.1.0.1");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["path"], "/portal.Portal/RunCommand");
  EXPECT_EQ(conns[0]["end"], "EOF") << "the client should have closed the silent agent's connection";
}

TEST(FanOutTest, EveryHostFailingStillSucceeds) {
  // The macro's check for status 0 is what shows that the command succeeded; `0-2` covers all
  // three hosts.
  RUN_OR_SKIP(run, fleet({"--hosts", "3", "--failing", "0-2"}, {"service", "restart", "nginx"}));
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 3u);
  for (const auto& [name, line] : hosts) {
    EXPECT_EQ(line["level"], "error") << name;
    EXPECT_FALSE(line["fields"].contains("state")) << name;
  }
  // The fetch line and one line per host: no error ended the command itself.
  EXPECT_EQ(run.lines.size(), 4u) << run.out;
}

TEST(FanOutTest, UsePrivateIpDialsThePrivateAddress) {
  RUN_OR_SKIP(run, fleet({"--hosts", "2", "--serve-private"}, {"run", "uptime", "--use-private-ip"}));
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts["host-00001"]["fields"]["address"], "127.2.0.2");
  EXPECT_EQ(hosts["host-00001"]["level"], "info");
  // Both addresses of the host are checked, so a dial to the public one besides the private one
  // would show.
  EXPECT_EQ(run.ConnectionsTo("127.2.0.2").size(), 1u);
  EXPECT_EQ(run.ConnectionsTo("127.1.0.2").size(), 0u);
}

TEST(FanOutTest, AnInstanceWithoutTheChosenAddressIsNotDialled) {
  RUN_OR_SKIP(run, fleet({"--hosts", "2", "--no-public", "0"}, {"run", "uptime"}));
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts["host-00000"]["level"], "error");
  EXPECT_EQ(hosts["host-00000"]["message"], "instance has no public address");
  // The address field stays in the line, empty, rather than being left out.
  EXPECT_EQ(hosts["host-00000"]["fields"], json({{"address", ""}, {"host", "host-00000"}}));
  EXPECT_EQ(hosts["host-00001"]["level"], "info");
  EXPECT_EQ(run.record["connections"].size(), 1u);
}

TEST(FanOutTest, AnOpenFileLimitTooLowWarnsOnceAndEveryHostWaitsForADescriptor) {
  // UBSan checks a pointer's memory through a pipe of its own, which the
  // exhausted limit refuses; it then reports every virtual call.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors beyond the lowered limit";
  FleetRunOptions o = fleet({"--hosts", "300", "--latency", "1000"}, {"run", "uptime"});
  o.prefix = {"/bin/sh", "-c", "ulimit -n 150 && exec \"$0\" \"$@\""};
  RUN_OR_SKIP(run, o);
  ASSERT_EQ(run.lines.size(), 302u) << run.out.substr(0, 3000);
  size_t warnings = 0, answered = 0;
  for (const json& line : run.lines) {
    if (line["level"] == "warn") {
      ++warnings;
      EXPECT_EQ(line["message"], "open file limit is too low for the hosts contacted at once; fewer are contacted at once");
      EXPECT_EQ(line["fields"]["limit"], "150");
      int at_once = std::stoi(line["fields"]["at_once"].get<std::string>());
      EXPECT_GT(at_once, 50);
      EXPECT_LT(at_once, 150);
    }
    if (!line["fields"].contains("host")) continue;
    if (line["level"] == "info") ++answered;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(run.HostLines().size(), 300u);
  // Hosts beyond the limit wait for a descriptor instead of failing.
  EXPECT_EQ(answered, 300u) << run.out.substr(0, 3000);
  EXPECT_LT(run.record["max_open"].get<int>(), 150);
}

TEST(FanOutTest, AListingErrorEndsTheCommandBeforeAnyAgentIsContacted) {
  // RUN_OR_SKIP has already required exit status 0, so a listing error shows in the log and not in
  // the status.
  RUN_OR_SKIP(run, fleet({"--hosts", "3"}, {"run", "uptime", "--target", "Labels[\"env\"] == \"nowhere\""}));
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Fetching instance list");
  EXPECT_EQ(run.lines[1]["level"], "error");
  EXPECT_EQ(run.lines[1]["message"], "no instances found");
  EXPECT_EQ(run.record["connections"].size(), 0u);
}

// Every TLS file is read, and every key and certificate parsed, before the
// listing: no loop reads one again.
TEST(FanOutTest, ATlsSetupErrorEndsTheCommandBeforeTheListing) {
  testsupport::TempDir dir;
  const std::string not_a_key = dir.Write("not-a-key.key", "no key here\n");
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--ca", "/nonexistent/ca.crt"}, "open /nonexistent/ca.crt: no such file or directory"},
      {{"--cert", "/nonexistent/c.crt"}, "open /nonexistent/c.crt: no such file or directory"},
      {{"--key", "/nonexistent/c.key"}, "open /nonexistent/c.key: no such file or directory"},
      {{"--key", "/dev/null"}, "read /dev/null: not a regular file"},
      {{"--key", not_a_key}, "tls: no PEM private key found in " + not_a_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> tool = {"service", "stop", "nginx"};
    tool.insert(tool.end(), c.flags.begin(), c.flags.end());
    RUN_OR_SKIP(run, fleet({"--hosts", "3"}, tool));
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    EXPECT_EQ(run.lines[0]["level"], "error");
    EXPECT_EQ(run.lines[0]["message"], c.message);
    EXPECT_EQ(run.record["connections"].size(), 0u);
  }
}

// One command line with what the agent must receive (path, name, sent_args) and what the tool must
// log. The state is held twice because the JSON form writes the number and the text form the name.
struct ActionCase {
  std::vector<std::string> args;
  std::string path;
  std::string name;
  std::vector<std::string> sent_args;
  std::string message;
  int state;
  std::string state_name;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ActionCase.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class ActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionTest, SendsItsRequestAndLogsItsSuccessLineInBothForms) {
  const ActionCase& c = GetParam();
  RUN_OR_SKIP(run, fleet({"--hosts", "1"}, c.args));
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  // The timestamp is taken from the line itself, so its value is free while the rest must match
  // exactly, with no further keys.
  EXPECT_EQ(run.lines[1],
            json({{"fields", {{"address", "127.1.0.1"}, {"host", "host-00000"}, {"state", c.state}}},
                  {"level", "info"},
                  {"timestamp", run.lines[1]["timestamp"]},
                  {"message", c.message}}));
  auto conns = run.ConnectionsTo("127.1.0.1");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["path"], c.path);
  EXPECT_EQ(conns[0]["name"], c.name);
  // An empty vector becomes the JSON array [], so a call without arguments must be recorded as an
  // empty list, not as null.
  EXPECT_EQ(conns[0]["args"], json(c.sent_args));

  RUN_OR_SKIP(text, fleet({"--hosts", "1"}, c.args, /*json=*/false));
  auto lines = outputLines(text.out);
  ASSERT_EQ(lines.size(), 2u) << text.out;
  EXPECT_EQ(lines[0], textLine(34, "INFO", "Fetching instance list", {}));
  EXPECT_EQ(lines[1], textLine(34, "INFO", c.message,
                               {{"address", "127.1.0.1"}, {"host", "host-00000"}, {"state", c.state_name}}));
}

// The run cases pin down how words are split: the arguments are joined with a blank and cut at
// each single blank, the first piece being the name. So "echo  two" gives "echo" with "" and
// "two", and " lead" gives an empty name with "lead". The service status case joins its words as
// well, but sends "nginx extra" whole as the name.
INSTANTIATE_TEST_SUITE_P(
    Actions, ActionTest,
    ::testing::Values(
        ActionCase{{"run", "uptime"}, "/portal.Portal/RunCommand", "uptime", {}, "ran: uptime", 1, "CHANGED"},
        ActionCase{{"run", "ls -la", "/tmp"}, "/portal.Portal/RunCommand", "ls", {"-la", "/tmp"}, "ran: ls -la /tmp",
                   1, "CHANGED"},
        ActionCase{{"run", "echo  two"}, "/portal.Portal/RunCommand", "echo", {"", "two"}, "ran: echo  two", 1,
                   "CHANGED"},
        ActionCase{{"run", " lead"}, "/portal.Portal/RunCommand", "", {"lead"}, "ran:  lead", 1, "CHANGED"},
        ActionCase{{"service", "start", "nginx"}, "/portal.Portal/ServiceStart", "nginx", {}, "nginx started", 1,
                   "CHANGED"},
        ActionCase{{"service", "stop", "nginx"}, "/portal.Portal/ServiceStop", "nginx", {}, "nginx stopped", 1,
                   "CHANGED"},
        ActionCase{{"service", "restart", "nginx"}, "/portal.Portal/ServiceRestart", "nginx", {}, "nginx restarted",
                   1, "CHANGED"},
        ActionCase{{"service", "status", "nginx", "extra"}, "/portal.Portal/ServiceStatus", "nginx extra", {},
                   "Loadstate: \"loaded\", Activestate: \"active\", Substate: \"running\"", 2, "UNCHANGED"}),
    [](const ::testing::TestParamInfo<ActionCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique in the suite.
      // {"run", "ls -la", "/tmp"} becomes run_lsXXla_Xtmp.
      std::string name;
      for (const std::string& arg : info.param.args) {
        name += name.empty() ? "" : "_";
        // The cast is needed because isalnum is undefined for negative char values.
        for (char c : arg) name += std::isalnum(static_cast<unsigned char>(c)) ? c : 'X';
      }
      return name;
    });

TEST(FanOutTest, AnEmptyMessageIsAnInfoLineWithBlanksBeforeTheFields) {
  // Nothing follows `message=`, so the agent answers with an empty text and the line shows 25
  // blanks of padding.
  RUN_OR_SKIP(run, fleet({"--hosts", "1", "--agent", "state=UNCHANGED,message="}, {"run", "true"}, false));
  auto lines = outputLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], textLine(34, "INFO", "", {{"address", "127.1.0.1"}, {"host", "host-00000"}, {"state", "UNCHANGED"}}));
}

TEST(FanOutTest, AMultiLineMessageIsOneEntryWithTheFieldsAfterTheLastLine) {
  const std::string message = " 10:01:02 up 3 days\nsecond line\nthird";
  RUN_OR_SKIP(run, fleet({"--hosts", "1", "--agent", "message=" + message}, {"run", "uptime"}, false));
  // Searched in the whole output, since outputLines would cut the entry at its newlines. The
  // message is 37 bytes long, so textLine adds no padding.
  EXPECT_THAT(MaskCounter(run.out),
              HasSubstr(textLine(34, "INFO", message, {{"address", "127.1.0.1"}, {"host", "host-00000"}, {"state", "CHANGED"}})));
  RUN_OR_SKIP(js, fleet({"--hosts", "1", "--agent", "message=" + message}, {"run", "uptime"}));
  // JSON escapes the newlines, so the entry stays on one line and the count is still two.
  ASSERT_EQ(js.lines.size(), 2u);
  EXPECT_EQ(js.lines[1]["message"], message);
}

}  // namespace
}  // namespace zembrant::fanouttest

namespace zembrant::fanouttest {
namespace {

// Agents that insist on a verified client certificate reject the insecure
// profile's: every host's line names that cause, whether the rejection
// ended the waiting call ("context canceled (...)") or came before it.
TEST(FanOutTest, ABrokenConnectionNamesItsCause) {
  FleetRunOptions o;
  o.fleet = {"--hosts", "12"};
  o.tool = {"run", "uptime", "--insecure"};
  FleetRun run = RunInFleet(o);
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 2000);
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), 12u) << run.out;
  for (const auto& [host, line] : hosts) {
    std::string address = line["fields"]["address"];
    EXPECT_THAT(line["message"].get<std::string>(),
                ::testing::AnyOf("context canceled (connection closed: remote error: certificate required)",
                                 "manager closed: read " + address + ":1337: remote error: certificate required"));
  }
}

}  // namespace
}  // namespace zembrant::fanouttest

namespace zembrant::fanouttest {
namespace {

// How many hosts logged each message.
std::map<std::string, int> hostsByMessage(const std::map<std::string, nlohmann::json>& hosts) {
  std::map<std::string, int> messages;
  for (const auto& [host, line] : hosts) ++messages[line["message"].get<std::string>()];
  return messages;
}

// Each of `count` hosts logged one line, and every one of them "ran: uptime".
void expectEveryHostRanUptime(const FleetRun& run, size_t count) {
  auto hosts = run.HostLines();
  ASSERT_EQ(hosts.size(), count) << run.out.substr(0, 3000);
  EXPECT_EQ(hostsByMessage(hosts), (std::map<std::string, int>{{"ran: uptime", int(count)}}));
}

// The whole tool stopped for longer than the call deadline (SIGSTOP, a
// laptop's sleep) while the answers arrived: on waking it takes what has
// arrived before the timers that fell due meanwhile.
TEST(FanOutTest, AnswersThatArrivedDuringAPauseWinOverTheDeadline) {
  SKIP_WHEN_SANITIZED();
  // Every request must have left before the stop (5 s: a slow machine's
  // margin for 300 handshakes); the answers (8 s later) and the deadlines
  // (10 s later) then all fall inside the 12 s stop.
  FleetRunOptions o = fleet({"--hosts", "300", "--latency", "8000"}, {"run", "uptime"});
  o.prefix = {"/bin/sh", "-c", "\"$0\" \"$@\" & p=$!; sleep 5; kill -STOP $p; sleep 12; kill -CONT $p; wait $p"};
  RUN_OR_SKIP(run, o);
  expectEveryHostRanUptime(run, 300);
}

// Output that nobody reads for longer than an agent waits for a handshake
// (a pager left on its first page): the hosts' lines wait, the network
// does not, and every host keeps its answer.
TEST(FanOutTest, OutputNobodyReadsForAWhileCostsNoHostItsAnswer) {
  SKIP_WHEN_SANITIZED();
  FleetRunOptions o = fleet({"--hosts", "1500", "--latency", "50"}, {"run", "uptime"});
  // A pipe holds a few hundred lines; the agents give up on a handshake after 10 s.
  o.prefix = {"/bin/sh", "-c", "\"$0\" \"$@\" | { sleep 12; cat; }"};
  RUN_OR_SKIP(run, o);
  expectEveryHostRanUptime(run, 1500);
}

// The whole tool stopped for longer than the dial bound and the call
// deadline while it dials: its bounds leave the stop out, so no host runs
// out of time; an agent that gave up waiting for our half of the handshake
// meanwhile is dialled again. Every host answers.
TEST(FanOutTest, AStopWhileDiallingCostsNoHostItsBounds) {
  SKIP_WHEN_SANITIZED();
  // Stopped once the first connections are open (a few hundred of the
  // first thousand), so dials, handshakes and requests are under way.
  FleetRunOptions o = fleet({"--hosts", "3000", "--latency", "1000"}, {"run", "uptime"});
  o.prefix = {"/bin/sh", "-c",
              "\"$0\" \"$@\" & p=$!; "
              "while kill -0 $p 2>/dev/null && [ $(ls /proc/$p/fd | wc -l) -lt 300 ]; do sleep 0.01; done; "
              "kill -STOP $p; sleep 12; kill -CONT $p; wait $p"};
  RUN_OR_SKIP(run, o);
  expectEveryHostRanUptime(run, 3000);
}

}  // namespace
}  // namespace zembrant::fanouttest

namespace zembrant::fanouttest {
namespace {

// A host's failure must be told apart from a simulator that broke under it:
// an agent that did not end cleanly is named, with its log, beside the run.
TEST(FleetSimulatorTest, AnAgentThatDiedIsReportedWithItsLog) {
  FleetRunOptions o = fleet({"--hosts", "2"}, {"run", "uptime"});
  o.prefix = {"/bin/sh", "-c", "kill -KILL $FLEET_SIM_AGENT_PIDS && exec \"$0\" \"$@\""};
  RUN_OR_SKIP(run, o);
  EXPECT_EQ(run.HostLines().size(), 2u) << run.out;
  EXPECT_NE(run.err.find("fleet-sim: agent 0 ended with status 137"), std::string::npos) << run.err;
}

TEST(FleetSimulatorTest, AgentsThatEndCleanlyAreNotMentioned) {
  RUN_OR_SKIP(run, fleet({"--hosts", "2"}, {"run", "uptime"}));
  EXPECT_EQ(run.err.find("fleet-sim:"), std::string::npos) << run.err;
}



// A client short of CPU: the tool on `cores` client cores, each shared with
// a process that spins on it, over loopback or over a network of `rtt_ms`.
struct ShortOfCpuCase {
  int rtt_ms;
  int cores;
};

void PrintTo(const ShortOfCpuCase& c, std::ostream* os) { *os << c.rtt_ms << " ms, " << c.cores << " cores"; }

class ShortOfCpuTest : public ::testing::TestWithParam<ShortOfCpuCase> {};

// The first `n` cores this process may run on, as a taskset list; empty when it has fewer.
std::string firstCores(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  for (int core = 0, found = 0; core < CPU_SETSIZE && found < n; ++core) {
    if (!CPU_ISSET(core, &set)) continue;
    list += (found++ == 0 ? "" : ",") + std::to_string(core);
  }
  return std::count(list.begin(), list.end(), ',') + 1 == n ? list : "";
}

// Admission holds dials back while the client cannot keep up, so that no
// healthy host spends its bounds waiting for this process's CPU.
TEST_P(ShortOfCpuTest, NoHealthyHostFails) {
  SKIP_WHEN_SANITIZED();
  const ShortOfCpuCase& c = GetParam();
  std::string cores = firstCores(c.cores);
  if (cores.empty()) GTEST_SKIP() << "needs " << c.cores << " cores";
  constexpr int kHosts = 1500;
  FleetRunOptions o = fleet({"--hosts", std::to_string(kHosts), "--latency", "50"}, {"run", "uptime"});
  if (c.rtt_ms > 0) o.fleet.insert(o.fleet.end(), {"--rtt", std::to_string(c.rtt_ms)});
  o.prefix = {"/bin/sh", "-c",
              "cores=$1; shift; hogs=\n"
              "for core in $(echo \"$cores\" | tr , ' '); do\n"
              "  taskset -c \"$core\" /bin/sh -c 'while :; do :; done' & hogs=\"$hogs $!\"\n"
              "done\n"
              "taskset -c \"$cores\" \"$@\"; status=$?\n"
              "kill $hogs; exit $status",
              "hog", cores};
  FleetRun run = RunInFleet(o);
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  if (c.rtt_ms > 0 && (run.err.find("/dev/net/tun") != std::string::npos ||
                       run.err.find("TUN device") != std::string::npos)) {
    GTEST_SKIP() << "no TUN device: " << run.err;
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 2000);
  auto hosts = run.HostLines();
  EXPECT_EQ(run.HostLineCount(), size_t{kHosts});
  EXPECT_EQ(hosts.size(), size_t{kHosts});
  for (const auto& [name, line] : hosts) ASSERT_EQ(line["message"], "ran: uptime") << line.dump();
}

INSTANTIATE_TEST_SUITE_P(Clients, ShortOfCpuTest,
                         ::testing::Values(ShortOfCpuCase{0, 1}, ShortOfCpuCase{200, 1}, ShortOfCpuCase{0, 2},
                                           ShortOfCpuCase{200, 2}));

}  // namespace
}  // namespace zembrant::fanouttest
