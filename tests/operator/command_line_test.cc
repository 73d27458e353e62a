// The shell form and the strict reading of the command line, through the
// built tool against real agents in a private network namespace: what the
// host's command receives (printf shows every argument it got), or the one
// error given before any host is contacted, and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fanout/fleet_run.h"

namespace zembrant::fanouttest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Turns rows of a table into runs of the tool against one real agent, and compares what comes back
// with the row. A row sets the fields it needs by name and leaves the rest at their defaults,
// where an empty expected text means that this text is not checked. check() does a whole row: it
// runs the tool, compares the exit status, then looks at standard error, the host's line or the
// last log line, depending on which texts the row gives. The two table tests differ just in their
// rows; the last test makes its run by hand.
struct Case {
  const char* what = "";
  std::vector<std::string> tool = {};
  std::map<std::string, std::string> env = {};
  // The one host's message, or the command's error (on standard output,
  // or on standard error when parsing stopped before the log was set up).
  std::string host_message = {};
  // Compared whole with the message of the last log line, whereas stderr_text need only occur
  // somewhere in standard error.
  std::string error = {};
  std::string stderr_text = {};
  int status = 0;
};

// A failed ASSERT or a skip returns from this function and not from the test, so the loops that
// call it go on with the next row.
void check(const Case& c) {
  // All rows share the expectations below, so a failure could not be told apart without the row's
  // name in its trace.
  SCOPED_TRACE(c.what);
  FleetRunOptions o;
  o.fleet = {"--real-agent", "--hosts", "1"};
  o.tool = c.tool;
  o.env = c.env;
  FleetRun run = RunInFleet(o);
  // Has to come before the status comparison, which would otherwise report 77 as a failure on a
  // machine without such a namespace.
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  // Does not end the check: a row with this text alone goes on to the return for an empty error,
  // having had its status and standard error compared.
  if (!c.stderr_text.empty()) {
    EXPECT_THAT(run.err, HasSubstr(c.stderr_text));
  }
  std::map<std::string, nlohmann::json> hosts = run.HostLines();
  // A host's message takes precedence, and the return keeps such a row away from the expectations
  // below, which demand that no host line exists.
  if (!c.host_message.empty()) {
    ASSERT_EQ(hosts.size(), 1u) << run.out << run.err;
    EXPECT_EQ(hosts.begin()->second["message"], c.host_message);
    return;
  }
  // Rows such as the misspelt flags stop here: their text is on standard error, so no log line is
  // demanded of them.
  if (c.error.empty()) return;
  // The command failed before the listing: no host line, no listing.
  EXPECT_EQ(hosts.size(), 0u) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("Fetching instance list")));
  // back() on an empty vector is undefined, so this must be an ASSERT.
  ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
  EXPECT_EQ(run.lines.back()["level"], "error");
  EXPECT_EQ(run.lines.back()["message"], c.error);
}

// printf repeats its format for each argument, so the brackets show how the words were split. With
// the shell, 'a b' keeps its quotes until the host's shell reads them and prints [a b][c]; without
// it the same words print [a][b][c]. The last row expects status 0 despite its error, because
// --strict is not set there.
TEST(ShellFormTest, TheCommandTextReachesTheHostsShell) {
  const Case cases[] = {
      {.what = "a pipe", .tool = {"run", "--shell", "printf 'a b' | tr ' ' _"}, .host_message = "a_b"},
      {.what = "a variable", .tool = {"run", "--shell", "x=hello; printf '%s' \"$x\""}, .host_message = "hello"},
      {.what = "an argument with blanks, from several words",
       .tool = {"run", "--shell", "printf", "'[%s]'", "'a b'", "c"},
       .host_message = "[a b][c]"},
      {.what = "the key from the environment",
       .tool = {"run", "printf '[%s]' 'a b' c"},
       .env = {{"FLEET.SHELL", "true"}},
       .host_message = "[a b][c]"},
      {.what = "without it every blank splits",
       .tool = {"run", "--", "printf", "[%s]", "a b", "c"},
       .host_message = "[a][b][c]"},
      {.what = "an exit status through the shell",
       .tool = {"run", "--shell", "--strict", "printf out; exit 3"},
       .host_message = "command \"sh\" exited with status 3: out",
       .status = 2},
      {.what = "a value of the key that is not a boolean",
       .tool = {"run", "uptime"},
       .env = {{"FLEET.SHELL", "on"}},
       .error = "invalid fleet.shell: \"on\" from the environment variable FLEET.SHELL (use true or false)"},
  };
  for (const Case& c : cases) check(c);
}

// In the first three rows a short flag between the command's words takes the next word as its
// value, which --strict refuses with status 1. Without --strict the same "-l info" is swallowed
// and the host prints just [x]; after -- both words reach it, as [-l][info][x]. A flag after the
// last word is accepted even with --strict.
TEST(StrictCommandLineTest, WordsTheAgentReceivesOrTheErrorGiven) {
  // A std::string rather than a literal, since the rows append it to literals with +, which two
  // literals do not allow.
  const std::string remedy = "; to pass them to the remote command, put -- before the command";
  const Case cases[] = {
      {.what = "-c inside the command",
       .tool = {"run", "--strict", "printf", "[%s]", "-c", "root", "x"},
       .error = "-c took \"root\" from the remote command as zembrant's --config" + remedy,
       .status = 1},
      {.what = "-l inside the command",
       .tool = {"run", "--strict", "printf", "[%s]", "-l", "info", "x"},
       .error = "-l took \"info\" from the remote command as zembrant's --loglevel" + remedy,
       .status = 1},
      {.what = "-t inside the command",
       .tool = {"run", "printf", "[%s]", "-t", "true", "x", "--strict"},
       .error = "-t took \"true\" from the remote command as zembrant's --target" + remedy,
       .status = 1},
      {.what = "without --strict the flag is zembrant's",
       .tool = {"run", "printf", "[%s]", "-l", "info", "x"},
       .host_message = "[x]"},
      {.what = "after --", .tool = {"run", "--strict", "--", "printf", "[%s]", "-l", "info", "x"},
       .host_message = "[-l][info][x]"},
      {.what = "a flag after the last word", .tool = {"run", "--strict", "printf", "[%s]", "x", "-l", "info"},
       .host_message = "[x]"},
      {.what = "a long flag anywhere", .tool = {"run", "--strict", "printf", "[%s]", "--json", "false"},
       .host_message = "[false]"},
      {.what = "a value glued to its flag",
       .tool = {"run", "--strict", "printf", "[%s]", "-tName==\"host-00000\"", "x"},
       .host_message = "[x]"},
      {.what = "an empty command", .tool = {"run", "--strict", ""}, .error = "the command to run is empty", .status = 1},
      {.what = "a blank command", .tool = {"run", "   ", "--strict"}, .error = "the command to run is empty", .status = 1},
      {.what = "an empty unit name",
       .tool = {"service", "restart", "--strict", ""},
       .error = "the service name is empty",
       .status = 1},
      {.what = "a misspelt flag", .tool = {"run", "uptime", "--sumary", "--strict"},
       .stderr_text = "unknown flag: --sumary", .status = 1},
      {.what = "a misspelt flag, strict from the environment", .tool = {"run", "uptime", "--sumary"},
       .env = {{"FLEET.STRICT", "true"}}, .stderr_text = "unknown flag: --sumary", .status = 1},
      {.what = "a misspelt flag without strict", .tool = {"run", "uptime", "--sumary"},
       .stderr_text = "unknown flag: --sumary", .status = 0},
      {.what = "an unknown command", .tool = {"rnu", "uptime", "--strict"},
       .stderr_text = "unknown command \"rnu\" for \"zembrant\"", .status = 1},
      {.what = "an extra argument", .tool = {"list", "x"}, .env = {{"FLEET.STRICT", "1"}},
       .error = "unknown command \"x\" for \"zembrant list\"", .status = 1},
      {.what = "strict that is not a boolean",
       .tool = {"run", "uptime"},
       .env = {{"FLEET.STRICT", "yes"}},
       .error = "invalid fleet.strict: \"yes\" from the environment variable FLEET.STRICT (use true or false)",
       .status = 1},
  };
  for (const Case& c : cases) check(c);
}

// Without --strict an empty command is sent as it is, and the agent's
// answer is the host's line.
TEST(StrictCommandLineTest, WithoutStrictAnEmptyCommandReachesTheAgent) {
  // The same empty command with --strict is the error "the command to run is empty" with status 1.
  // Here the run has to get as far as a host line, and the status stays 0.
  FleetRunOptions o;
  o.fleet = {"--real-agent", "--hosts", "1"};
  o.tool = {"run", ""};
  FleetRun run = RunInFleet(o);
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, nlohmann::json> hosts = run.HostLines();
  // Must hold before begin() is dereferenced below.
  ASSERT_EQ(hosts.size(), 1u) << run.out;
  // The agent's own refusal, not the tool's.
  EXPECT_EQ(hosts.begin()->second["message"], "no command given");
}

}  // namespace
}  // namespace zembrant::fanouttest
