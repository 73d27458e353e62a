// `list`, --max-hosts, --summary, --strict, the progress line and NO_COLOR,
// through the built tool against a simulated fleet in a private network
// namespace.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"

namespace zembrant::fanouttest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Runs the fleet; skips when no private network can be had. The status is
// the caller's to check.
#define FLEET_OR_SKIP(run, ...)                                                         \
  FleetRun run = RunInFleet(__VA_ARGS__);                                               \
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;   \
  ASSERT_GE(run.status, 0) << run.err

// Runs the tool against small simulated fleets and checks three things: the lines it logged, its
// exit status and the connections that the hosts recorded. fleet() puts the options of a run
// together, which a test may still change, for instance by adding environment variables;
// FLEET_OR_SKIP then makes the run and declares its result in the caller's scope.
// linesWithMessage() picks lines out of that result. The progress tests also create a Terminal
// before the run, hand its path over as the run's standard error, and call Drain() after the run
// to get what was drawn.
FleetRunOptions fleet(std::vector<std::string> fleet_args, std::vector<std::string> tool, bool json = true) {
  FleetRunOptions o;
  o.fleet = std::move(fleet_args);
  o.tool = std::move(tool);
  o.json = json;
  return o;
}

// Keeps the log's order and matches the whole message. The is_object() test comes first because
// value() throws on JSON that is not an object.
std::vector<json> linesWithMessage(const FleetRun& run, const std::string& message) {
  std::vector<json> out;
  for (const json& line : run.lines) {
    if (line.is_object() && line.value("message", "") == message) out.push_back(line);
  }
  return out;
}

// --- list --------------------------------------------------------------

TEST(ListTest, ListsEverySelectedInstanceWithoutContactingAny) {
  // A CA file that does not exist: a fleet command would fail setting up
  // TLS, while list reads no TLS file at all.
  FLEET_OR_SKIP(run, fleet({"--hosts", "4", "--no-public", "3"}, {"list", "--ca", "/nonexistent/ca.crt"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Six is the fetching line, four instances and the count line; the indexes below depend on it.
  ASSERT_EQ(run.lines.size(), 6u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Fetching instance list");
  // By host index: env alternates between two values and tier goes through three, so host 3 is
  // staging again and web again.
  const char* labels[] = {"env=prod,tier=web", "env=staging,tier=db", "env=prod,tier=cache", "env=staging,tier=web"};
  // The listing's order is the emulator's (zone by zone); every host once.
  std::map<std::string, json> by_host;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(run.lines[i]["level"], "info");
    EXPECT_EQ(run.lines[i]["message"], "Instance");
    // A host listed twice would overwrite its own entry, so the size check below proves four
    // different hosts and not just four lines.
    by_host[run.lines[i]["fields"]["host"]] = run.lines[i]["fields"];
  }
  ASSERT_EQ(by_host.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    std::string host = "host-0000" + std::to_string(i);
    // Host 3 was started without a public address. Its "address" is empty as well, because without
    // --use-private-ip that field follows the public one. Host 0 has 127.1.0.1.
    std::string public_address = i == 3 ? "" : "127.1.0." + std::to_string(i + 1);
    EXPECT_EQ(by_host[host], json({{"host", host},
                                   {"address", public_address},
                                   {"public", public_address},
                                   {"private", "127.2.0." + std::to_string(i + 1)},
                                   {"labels", labels[i]}}));
  }
  EXPECT_EQ(run.lines[5]["message"], "Instances selected");
  // Both counts are strings here, unlike those of the Summary line, which are numbers.
  EXPECT_EQ(run.lines[5]["fields"], json({{"selected", "4"}, {"listed", "4"}}));
  EXPECT_EQ(run.record["connections"].size(), 0u) << run.record.dump();
}

TEST(ListTest, TheTargetAndPrivateAddressesApplyAsForAFleetCommand) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "6"},
                           {"list", "--target", "Labels[\"env\"] == \"prod\"", "--use-private-ip"}));
  EXPECT_EQ(run.status, 0);
  auto instances = linesWithMessage(run, "Instance");
  ASSERT_EQ(instances.size(), 3u) << run.out;
  // Each with the address a fleet command would dial.
  std::map<std::string, json> by_host;
  for (const json& line : instances) by_host[line["fields"]["host"]] = line["fields"];
  for (int i : {0, 2, 4}) {
    const json& fields = by_host["host-0000" + std::to_string(i)];
    EXPECT_EQ(fields["address"], "127.2.0." + std::to_string(i + 1)) << fields.dump();
    EXPECT_EQ(fields["public"], "127.1.0." + std::to_string(i + 1));
  }
  auto total = linesWithMessage(run, "Instances selected");
  ASSERT_EQ(total.size(), 1u);
  // "listed" counts the hosts before the target is applied, "selected" those left after it.
  EXPECT_EQ(total[0]["fields"], json({{"selected", "3"}, {"listed", "6"}}));
  EXPECT_EQ(run.record["connections"].size(), 0u);
}

TEST(ListTest, TextLinesLikeEveryOtherLine) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "1"}, {"list"}, /*json=*/false));
  EXPECT_EQ(run.status, 0);
  // The message is padded to 25 columns and each field follows after a blank, in alphabetical
  // order. "Fetching instance list" has 22 characters, hence its three trailing blanks even with
  // no field after it.
  EXPECT_EQ(MaskCounter(run.out),
            "\033[34m  INFO\033[0m[NNNN] Fetching instance list   \n"
            "\033[34m  INFO\033[0m[NNNN] Instance                  \033[34maddress\033[0m=127.1.0.1"
            " \033[34mhost\033[0m=host-00000 \033[34mlabels\033[0m=env=prod,tier=web"
            " \033[34mprivate\033[0m=127.2.0.1 \033[34mpublic\033[0m=127.1.0.1\n"
            "\033[34m  INFO\033[0m[NNNN] Instances selected        \033[34mlisted\033[0m=1"
            " \033[34mselected\033[0m=1\n");
}

// A selection of none is an answer for `list`; a fleet command with the
// same target keeps its error.
TEST(ListTest, ATargetSelectingNothingGivesItsCountLine) {
  FLEET_OR_SKIP(run, fleet({"--hosts", "2"}, {"list", "--target", "Name == \"nobody\""}));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Fetching instance list");
  EXPECT_EQ(run.lines[1]["level"], "info");
  EXPECT_EQ(run.lines[1]["message"], "Instances selected");
  EXPECT_EQ(run.lines[1]["fields"], json({{"selected", "0"}, {"listed", "2"}}));

  // With --strict the difference shows in the status as well: the same empty selection is status 0
  // for list and 1 here.
  FleetRunOptions strict = fleet({"--hosts", "2"}, {"run", "uptime", "--strict", "--target", "Name == \"nobody\""});
  FLEET_OR_SKIP(fleet_run, strict);
  EXPECT_EQ(fleet_run.status, 1);
  EXPECT_EQ(fleet_run.lines.back()["message"], "no instances found");
}

TEST(ListTest, FailsAsTheFleetCommandsDo) {
  struct Case {
    std::vector<std::string> tool;
    std::string error;
  } cases[] = {
      {{"list", "--target", "Name =="}, "could not filter instance list: "},
      {{"list", "extra"}, "unknown command \"extra\" for \"zembrant list\""},
  };
  for (const Case& c : cases) {
    // Declares run anew in each round. Here a skip or a failed ASSERT leaves the whole test, not
    // just the round.
    FLEET_OR_SKIP(run, fleet({"--hosts", "2"}, c.tool));
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    const json& last = run.lines.back();
    EXPECT_EQ(last["level"], "error");
    // Only the start is compared, as the first error goes on with details of the expression.
    EXPECT_THAT(last["message"].get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_TRUE(linesWithMessage(run, "Instance").empty());
    EXPECT_EQ(run.record["connections"].size(), 0u);
  }
}

// --- --max-hosts -------------------------------------------------------

TEST(MaxHostsTest, RefusesASelectionLargerThanTheLimitBeforeAnyAgent) {
  // The hosts must be listed before they can be counted, so the fetching line precedes the error.
  // The status is 0 because --strict is absent.
  FLEET_OR_SKIP(below, fleet({"--hosts", "5"}, {"run", "uptime", "--max-hosts", "4"}));
  EXPECT_EQ(below.status, 0);
  ASSERT_EQ(below.lines.size(), 2u) << below.out;
  EXPECT_EQ(below.lines[1]["level"], "error");
  EXPECT_EQ(below.lines[1]["message"], "the target selects 5 instances, more than --max-hosts allows (4)");
  EXPECT_EQ(below.lines[1]["fields"], json::object());
  EXPECT_EQ(below.record["connections"].size(), 0u);

  // The limit is inclusive, so 5 lets five hosts through, and 0 means no limit.
  for (const char* limit : {"5", "6", "0"}) {
    FLEET_OR_SKIP(run, fleet({"--hosts", "5"}, {"run", "uptime", "--max-hosts", limit}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.HostLineCount(), 5u) << limit << run.out;
    EXPECT_EQ(run.record["connections"].size(), 5u);
  }
}

TEST(MaxHostsTest, TheKeyWorksFromTheEnvironmentAndCountsTheTargetsSelection) {
  FleetRunOptions o = fleet({"--hosts", "6"}, {"service", "status", "nginx", "--target", "Labels[\"env\"] == \"prod\""});
  // Six hosts are listed and three are prod. The error must say 3, which shows that the limit is
  // applied after the target.
  o.env["FLEET.MAX-HOSTS"] = "2";
  FLEET_OR_SKIP(run, o);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back()["message"], "the target selects 3 instances, more than --max-hosts allows (2)");
  EXPECT_EQ(run.record["connections"].size(), 0u);

  // The flag beats the environment.
  FleetRunOptions wider = o;
  // The environment still says 2 in this copy, so three host lines can come only from the flag's
  // 3.
  wider.tool.insert(wider.tool.end(), {"--max-hosts", "3"});
  FLEET_OR_SKIP(ran, wider);
  EXPECT_EQ(ran.HostLineCount(), 3u) << ran.out;
}

TEST(MaxHostsTest, AValueThatIsNotAWholeNumberIsAnError) {
  // On the command line the flag is a whole number, which the command-line
  // library checks; from the environment or the file the command does.
  struct Case {
    const char* value;
    // True passes the value as the flag, false through the environment variable.
    bool flag;
    std::string error;
  } cases[] = {
      {"abc", true, "invalid argument \"abc\" for \"--max-hosts\" flag: parsing \"abc\": invalid syntax"},
      {"2.5", true, "invalid argument \"2.5\" for \"--max-hosts\" flag: parsing \"2.5\": invalid syntax"},
      {"1e3", true, "invalid argument \"1e3\" for \"--max-hosts\" flag: parsing \"1e3\": invalid syntax"},
      {"-1", true, "invalid --max-hosts \"-1\": not a whole number of hosts"},
      {"abc", false, "invalid --max-hosts \"abc\": not a whole number of hosts"},
      {"-1", false, "invalid --max-hosts \"-1\": not a whole number of hosts"},
      {"2.5", false, "invalid --max-hosts \"2.5\": not a whole number of hosts"},
  };
  for (const Case& c : cases) {
    FleetRunOptions o = fleet({"--hosts", "1"}, {"run", "uptime"});
    if (c.flag) {
      o.tool.insert(o.tool.end(), {"--max-hosts", c.value});
    } else {
      o.env["FLEET.MAX-HOSTS"] = c.value;
    }
    FLEET_OR_SKIP(run, o);
    // The text is tested as well as the flag because of "-1": it is a whole number, so it passes
    // the library's check and is refused later by the command, in the log like the values from the
    // environment.
    if (c.flag && c.error.starts_with("invalid argument")) {
      // Written before the log is set up, as every error of the command line.
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(" error " + c.error + "\n"));
    } else {
      // A single line means that the value was refused before the instance list was fetched.
      ASSERT_EQ(run.lines.size(), 1u) << run.out;
      EXPECT_EQ(run.lines[0]["message"], c.error);
    }
    EXPECT_EQ(run.record["connections"].size(), 0u);
  }
}

// --- --summary ---------------------------------------------------------

TEST(SummaryTest, CountsEveryOutcomeAndFoldsRepeatedFailures) {
  // Hosts 0, 6 and 7 answer; 1 and 2 answer with an error, 3 never answers,
  // 4 and 5 refuse the connection.
  FLEET_OR_SKIP(run, fleet({"--hosts", "8", "--failing", "1,2", "--silent", "3", "--refusing", "4,5"},
                           {"run", "uptime", "--summary"}));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.HostLineCount(), 8u) << run.out;
  // After the eight host lines: the summary, then one line per failure.
  ASSERT_EQ(run.lines.size(), 1u + 8u + 1u + 3u) << run.out;
  for (size_t i = 1; i <= 8; ++i) ASSERT_TRUE(run.lines[i]["fields"].contains("host")) << run.lines[i].dump();

  const json& summary = run.lines[9];
  EXPECT_EQ(summary["level"], "info");
  EXPECT_EQ(summary["message"], "Summary");
  // A copy that is not const: reading a missing key then gives null and fails the expectation,
  // whereas operator[] on a const object requires the key to exist.
  json fields = summary["fields"];
  // Counts are JSON numbers.
  EXPECT_EQ(fields["hosts"], 8);
  // Hosts 0, 6 and 7. The three state counts below add up to this number and not to eight, so
  // failed hosts are counted under no state.
  EXPECT_EQ(fields["ok"], 3);
  EXPECT_EQ(fields["failed"], 5);
  EXPECT_EQ(fields["CHANGED"], 3);
  EXPECT_EQ(fields["UNCHANGED"], 0);
  EXPECT_EQ(fields["UNKNOWN"], 0);
  EXPECT_EQ(fields["slowest"], "host-00003");
  // Also guards the conversions below, because std::stod throws on text that does not start with a
  // number. It stops at the trailing "s", so "10.012s" reads as 10.012.
  std::regex seconds("[0-9]+\\.[0-9]{3}s");
  ASSERT_TRUE(std::regex_match(fields["slowest-time"].get<std::string>(), seconds)) << fields.dump();
  ASSERT_TRUE(std::regex_match(fields["elapsed"].get<std::string>(), seconds)) << fields.dump();
  // Host 3 never answers and is given up at the call deadline of 10 s, which makes it the slowest.
  EXPECT_GE(std::stod(fields["slowest-time"].get<std::string>()), 10.0);
  EXPECT_GE(std::stod(fields["elapsed"].get<std::string>()), std::stod(fields["slowest-time"].get<std::string>()));
  // The hosts' times by percentile, in order and within the slowest: the
  // silent host is the one beyond the 50th and 90th percentile of eight.
  double previous = 0;
  for (const char* p : {"p50", "p90", "p99"}) {
    ASSERT_TRUE(fields.contains(p) && std::regex_match(fields[p].get<std::string>(), seconds)) << fields.dump();
    double time = std::stod(fields[p].get<std::string>());
    EXPECT_GE(time, previous) << p;
    EXPECT_LE(time, std::stod(fields["slowest-time"].get<std::string>())) << p;
    previous = time;
  }
  // Seven of the eight hosts finish without waiting for the deadline, so the median must lie below
  // it, while p99 falls on the silent host.
  EXPECT_LT(std::stod(fields["p50"].get<std::string>()), 10.0);
  EXPECT_EQ(fields["p99"], fields["slowest-time"]);

  // Most frequent first; the two refusals read the same once their
  // addresses are folded.
  auto hosts = run.HostLines();
  // Taken from the run instead of being spelled out, then used to recognise the folded entry of
  // hosts 1 and 2.
  std::string failing_text = hosts["host-00001"]["message"];
  EXPECT_EQ(hosts["host-00002"]["message"], failing_text);
  std::vector<json> failures(run.lines.begin() + 10, run.lines.end());
  for (const json& f : failures) EXPECT_EQ(f["level"], "error");
  for (const json& f : failures) EXPECT_EQ(f["message"], "Hosts failed");
  // Hosts in the order they finished.
  EXPECT_EQ(failures[0]["fields"]["error"], "dial tcp ADDRESS: connect: connection refused") << failures[0].dump();
  EXPECT_EQ(failures[0]["fields"]["count"], 2);
  // Both refusals come at about the same time, so either order of finishing is right.
  EXPECT_THAT(failures[0]["fields"]["hosts"].get<std::string>(),
              ::testing::AnyOf("host-00004,host-00005", "host-00005,host-00004"));
  // The two answered errors tie with the refusals on count; each names both its hosts.
  EXPECT_EQ(failures[1]["fields"]["count"], 2);
  EXPECT_EQ(failures[1]["fields"]["error"], failing_text);
  EXPECT_THAT(failures[1]["fields"]["hosts"].get<std::string>(),
              ::testing::AnyOf("host-00001,host-00002", "host-00002,host-00001"));
  EXPECT_EQ(failures[2]["fields"], json({{"error", "context deadline exceeded"}, {"count", 1}, {"hosts", "host-00003"}}));
}

TEST(SummaryTest, ManyHostsWithOneFailureShowAtMostThreeOfThem) {
  // Ten hosts refuse, 0 to 9, and hosts 10 and 11 answer.
  FleetRunOptions o = fleet({"--hosts", "12", "--refusing", "0-9"}, {"service", "restart", "nginx"});
  o.env["FLEET.SUMMARY"] = "true";
  FLEET_OR_SKIP(run, o);
  auto failures = linesWithMessage(run, "Hosts failed");
  ASSERT_EQ(failures.size(), 1u) << run.out;
  EXPECT_EQ(failures[0]["fields"]["count"], 10);
  std::string shown = failures[0]["fields"]["hosts"];
  // Two commas separate three names; the count above still covers all ten hosts.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), ','), 2) << shown;
  auto summary = linesWithMessage(run, "Summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["fields"]["ok"], 2);
  EXPECT_EQ(summary[0]["fields"]["failed"], 10);
}

TEST(SummaryTest, NothingWithoutTheFlagAndNothingWhenTheCommandFails) {
  FLEET_OR_SKIP(plain, fleet({"--hosts", "3", "--refusing", "1"}, {"run", "uptime"}));
  // The fetching line and three host lines, with nothing after them.
  EXPECT_EQ(plain.lines.size(), 4u) << plain.out;
  EXPECT_TRUE(linesWithMessage(plain, "Summary").empty());
  // Here the flag is given, but the command fails before any host is tried, so there is nothing to
  // sum up.
  FLEET_OR_SKIP(none, fleet({"--hosts", "3"}, {"run", "uptime", "--summary", "--target", "Name == \"x\""}));
  EXPECT_TRUE(linesWithMessage(none, "Summary").empty());
  EXPECT_EQ(none.lines.back()["message"], "no instances found");
}

// --- --strict ----------------------------------------------------------

TEST(StrictTest, StatusSaysWhetherTheCommandOrAHostFailed) {
  struct Case {
    const char* what;
    std::vector<std::string> fleet;
    std::vector<std::string> tool;
    std::map<std::string, std::string> env;
    // With --strict, 0 means that all hosts succeeded, 2 that the command ran but a host failed,
    // and 1 that the command itself failed, be it by an empty selection, the host limit, a bad
    // expression or a missing argument. Without it, or with --strict=false against the
    // environment, these rows expect 0.
    int status;
  } cases[] = {
      {"every host succeeds", {"--hosts", "3"}, {"run", "uptime", "--strict"}, {}, 0},
      {"a host is refused", {"--hosts", "3", "--refusing", "2"}, {"run", "uptime", "--strict"}, {}, 2},
      {"an agent answers with an error", {"--hosts", "2", "--failing", "0"}, {"service", "stop", "x", "--strict"}, {}, 2},
      {"no instance selected", {"--hosts", "2"}, {"run", "uptime", "--strict", "-t", "Name == \"x\""}, {}, 1},
      {"too many hosts", {"--hosts", "3"}, {"run", "uptime", "--strict", "--max-hosts", "2"}, {}, 1},
      {"a bad expression", {"--hosts", "3"}, {"run", "uptime", "--strict", "-t", "Name =="}, {}, 1},
      {"a missing argument", {"--hosts", "1"}, {"run", "--strict"}, {}, 1},
      {"the key from the environment", {"--hosts", "2", "--refusing", "0"}, {"run", "uptime"}, {{"FLEET.STRICT", "true"}}, 2},
      {"without it a failing host", {"--hosts", "2", "--refusing", "0"}, {"run", "uptime"}, {}, 0},
      {"without it a failing command", {"--hosts", "2"}, {"run", "uptime", "-t", "Name == \"x\""}, {}, 0},
      {"explicitly off", {"--hosts", "2", "--refusing", "0"}, {"run", "uptime", "--strict=false"}, {{"FLEET.STRICT", "true"}}, 0},
  };
  for (const Case& c : cases) {
    FleetRunOptions o = fleet(c.fleet, c.tool);
    o.env = c.env;
    FLEET_OR_SKIP(run, o);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
  }
}

// --- the progress line -------------------------------------------------

// A pseudo-terminal whose output is collected while a run goes on.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC keeps
    // the descriptor out of programs the test starts.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Returning here leaves path_ empty, which the tests check before they use the terminal, and
    // leaves reader_ unstarted, which is why it is tested with joinable() before a join.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) path_ = name;
    // Held open so that the terminal outlives the run's own descriptors.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Started last, when the descriptor it reads from is set and all members exist.
    reader_ = std::thread([this] { collect(); });
  }
  // The thread must have ended before master_ is closed, since it polls and reads that descriptor.
  // After Drain() it is already joined and joinable() is false.
  ~Terminal() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  // Both ends of a pseudo-terminal share one window size, so setting it on the master is what a
  // program on the slave sees. Call it before the run.
  void SetColumns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(master_, TIOCSWINSZ, &size);
  }
  // Everything written so far, once the writer has gone quiet.
  std::string Drain() {
    // Several times the 50 ms poll timeout, which gives the thread time to pick up output still
    // waiting in the terminal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_ = true;
    // seen_ has no lock, so it may be read only once the thread has ended. Collecting does not
    // start again, so Drain() belongs after the run.
    if (reader_.joinable()) reader_.join();
    return seen_;
  }

 private:
  void collect() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The timeout bounds how long a stop goes unnoticed: with no output the loop looks at stop_
      // again after 50 ms. Timeouts and interrupted polls are both simply tried again.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) seen_.append(buf, static_cast<size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  // Empty when no terminal could be had.
  std::string path_;
  // Atomic because the thread reads it while the test's thread sets it.
  std::atomic<bool> stop_{false};
  std::thread reader_;
  // Belongs to the reader thread until that thread is joined.
  std::string seen_;
};

TEST(ProgressTest, DrawnOnAStandardErrorTerminalWhileTheLogGoesToAFile) {
  Terminal terminal;
  ASSERT_FALSE(terminal.path().empty()) << "no pseudo-terminal";
  // Host 3 refuses at once while the other three take 1.5 s, which leaves time for drawings
  // between the first and the last result.
  FleetRunOptions o = fleet({"--hosts", "4", "--latency", "1500", "--refusing", "3"}, {"run", "uptime"});
  o.stderr_path = terminal.path();
  FLEET_OR_SKIP(run, o);
  std::string screen = terminal.Drain();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.HostLineCount(), 4u) << run.out;
  // The log itself is untouched.
  EXPECT_THAT(run.out, Not(HasSubstr("hosts done")));

  // Redrawn in place: a carriage return before every drawing, nothing but
  // blanks to erase it at the end.
  std::regex drawing("\r([0-9]+)/4 hosts done, ([0-9]+) ok, ([0-9]+) failed, [0-9]+\\.[0-9]s *");
  size_t draws = 0;
  // Below zero so that a first drawing of 0/4 passes the comparison.
  int last_done = -1;
  for (std::sregex_iterator it(screen.begin(), screen.end(), drawing), end; it != end; ++it, ++draws) {
    int done = std::stoi((*it)[1]);
    EXPECT_GE(done, last_done) << "progress went backwards";
    // The groups are done, ok and failed: "1/4 hosts done, 0 ok, 1 failed" gives 1 = 0 + 1.
    EXPECT_EQ(done, std::stoi((*it)[2]) + std::stoi((*it)[3]));
    last_done = done;
  }
  // One at the start and at least one redrawing. The upper bound grows with the length of the run:
  // 1600 ms allow 1600 / 250 + 2 = 8.
  EXPECT_GE(draws, 2u) << testing::PrintToString(screen);
  // At most four drawings a second, and one at the start.
  EXPECT_LE(draws, static_cast<size_t>(run.wall.count() / 250 + 2)) << testing::PrintToString(screen);
  // A line break would scroll the terminal instead of redrawing in place.
  EXPECT_THAT(screen, Not(HasSubstr("\n")));
  EXPECT_THAT(screen, Not(HasSubstr("\033")));
  // Erased with as many blanks as the longest drawing had columns.
  size_t last_draw = screen.rfind('\r', screen.size() - 2);
  // The output ends with a carriage return, so the search begins one character before it and finds
  // the one that opens the erasing piece.
  ASSERT_NE(last_draw, std::string::npos);
  std::string erase = screen.substr(last_draw);
  // The piece is a carriage return, blanks and a carriage return. Looking from index 1, the first
  // character that is not a blank must therefore be the last: in a piece of 5 characters, index 4.
  EXPECT_EQ(erase.find_first_not_of(' ', 1), erase.size() - 1) << testing::PrintToString(erase);
  EXPECT_GE(erase.size(), std::string("4/4 hosts done, 0 ok, 0 failed, 0.0s").size() + 1);
}

TEST(ProgressTest, CutToFitANarrowTerminal) {
  Terminal terminal;
  ASSERT_FALSE(terminal.path().empty());
  // Set before the run starts, so that the first drawing already meets the narrow width.
  terminal.SetColumns(20);
  FleetRunOptions o = fleet({"--hosts", "3", "--latency", "700"}, {"run", "uptime"});
  o.stderr_path = terminal.path();
  FLEET_OR_SKIP(run, o);
  std::string screen = terminal.Drain();
  ASSERT_FALSE(screen.empty());
  // Every piece between carriage returns fits in 19 columns.
  size_t pieces = 0;
  // The increment steps past the carriage return just found; without it find() would return the
  // same position for ever.
  for (size_t start = 0; (start = screen.find('\r', start)) != std::string::npos; ++start, ++pieces) {
    size_t end = screen.find('\r', start + 1);
    // For "\r0/3\r" start is 0 and end is 4, so the piece is the 3 characters from index 1. After
    // the last carriage return the rest of the text is taken, which may be empty.
    std::string piece = screen.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    EXPECT_LE(piece.size(), 19u) << testing::PrintToString(piece);
  }
  EXPECT_GE(pieces, 2u);
  // These 18 characters after the carriage return fit in the 19 allowed, so the cut shortens the
  // text at its end and leaves its start intact.
  EXPECT_THAT(screen, HasSubstr("\r0/3 hosts done, 0 "));
}

TEST(ProgressTest, AbsentWhenTheLogGoesToTheTerminalOrStandardErrorIsNoTerminal) {
  {
    // The block ends this terminal before the second run and lets the name run be declared again.
    Terminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    FleetRunOptions o = fleet({"--hosts", "2", "--latency", "600"}, {"run", "uptime"});
    o.stderr_path = terminal.path();
    // Log and progress line would now share one screen, so the log must appear there and the
    // progress line must not.
    o.stdout_path = terminal.path();
    FLEET_OR_SKIP(run, o);
    std::string screen = terminal.Drain();
    EXPECT_THAT(screen, HasSubstr("ran: uptime"));
    EXPECT_THAT(screen, Not(HasSubstr("hosts done")));
  }
  // With no path set, standard error is captured rather than shown on a terminal, and must stay
  // empty.
  FLEET_OR_SKIP(run, fleet({"--hosts", "2", "--latency", "600"}, {"run", "uptime"}));
  EXPECT_EQ(run.err, "");
}

// --- NO_COLOR ----------------------------------------------------------

TEST(NoColourTest, TextLinesLoseTheirEscapesAndNothingElseChanges) {
  FleetRunOptions plain = fleet({"--hosts", "2", "--refusing", "1"}, {"run", "uptime"}, /*json=*/false);
  FleetRunOptions no_colour = plain;
  no_colour.env["NO_COLOR"] = "1";
  FleetRunOptions empty = plain;
  // Set but empty counts as not set, so this run must keep its colours.
  empty.env["NO_COLOR"] = "";
  FLEET_OR_SKIP(coloured, plain);
  FLEET_OR_SKIP(bare, no_colour);
  FLEET_OR_SKIP(still_coloured, empty);

  EXPECT_THAT(bare.out, Not(HasSubstr("\033")));
  EXPECT_THAT(still_coloured.out, HasSubstr("\033[34m"));
  // Without the escapes the lines are exactly the coloured ones.
  auto strip = [](const std::string& text) {
    // Drops sequences such as "\033[34m" and "\033[0m", then masks the counters, which may differ
    // between two runs.
    return MaskCounter(std::regex_replace(text, std::regex("\033\\[[0-9]+m"), ""));
  };
  // Hosts finish in no fixed order, so two runs can be compared only as sorted lines.
  auto sorted = [](const std::string& text) {
    std::vector<std::string> lines = testsupport::Lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(MaskCounter(bare.out)), sorted(strip(coloured.out)));
  // The padding after the message stays even though no field or escape follows it.
  EXPECT_THAT(MaskCounter(bare.out),
              HasSubstr("  INFO[NNNN] Fetching instance list   \n"));
  EXPECT_THAT(bare.out, HasSubstr(" address=127.1.0.2 host=host-00001\n"));
  EXPECT_THAT(MaskCounter(bare.out), HasSubstr(" ERROR[NNNN] dial tcp 127.1.0.2:1337: connect: connection refused"));
}

TEST(NoColourTest, JSONLinesAreTheSame) {
  FleetRunOptions o = fleet({"--hosts", "2"}, {"run", "uptime"});
  o.env["NO_COLOR"] = "1";
  FLEET_OR_SKIP(run, o);
  FLEET_OR_SKIP(plain, fleet({"--hosts", "2"}, {"run", "uptime"}));
  ASSERT_EQ(run.lines.size(), plain.lines.size());
  // Takes its lines by value, so the runs themselves stay unchanged. Timestamps differ between
  // runs and host lines may swap places, hence the erasing and the sorting.
  auto without_time = [](std::vector<json> lines) {
    for (json& line : lines) line.erase("timestamp");
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(without_time(run.lines), without_time(plain.lines));
  EXPECT_THAT(run.out, Not(HasSubstr("\033")));
}

}  // namespace
}  // namespace zembrant::fanouttest
