// What --strict adds to the reading of the command line: the words of a
// remote command taken as zembrant's short flags, empty commands and unit
// names, whether strict is on when parsing stopped early, and the boolean
// keys that take only booleans.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "cmd/zembrant/cli/run_words_check.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/cli/strict_scan.h"
#include "tests/support/files.h"

namespace zembrant::cli {
namespace {

struct Tree {
  std::unique_ptr<command::Command> root;
  config::Store store;
  command::Command* run = nullptr;

  Tree() {
    root = std::make_unique<command::Command>(command::CommandDefinition{.use = "zembrant"});
    auto handler = [](command::Command&, const std::vector<std::string>&) { return base::Ok(); };
    run = &root->AddCommand(std::make_unique<command::Command>(command::CommandDefinition{.use = "run", .handler = handler}));
    auto service = std::make_unique<command::Command>(command::CommandDefinition{.use = "service"});
    service->AddCommand(
        std::make_unique<command::Command>(command::CommandDefinition{.use = "restart", .handler = handler}));
    root->AddCommand(std::move(service));
    DefineSettings(*root, "/home/ops", store);
  }
};

TEST(RunFlagsInCommandTest, AShortFlagBetweenWordsOfTheCommandIsAnError) {
  const std::string remedy = "; to pass them to the remote command, put -- before the command";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"run", "grep", "-c", "root", "/etc/passwd"}, "-c took \"root\" from the remote command as zembrant's --config" + remedy},
      {{"run", "ls", "-l", "info", "/etc/hostname"}, "-l took \"info\" from the remote command as zembrant's --loglevel" + remedy},
      {{"run", "cat", "-t", "x", "file"}, "-t took \"x\" from the remote command as zembrant's --target" + remedy},
      // A cluster whose last letter takes the next word.
      {{"run", "ls", "-jl", "info", "/tmp"}, "-l took \"info\" from the remote command as zembrant's --loglevel" + remedy},
      // The further word may come after a lone "--".
      {{"run", "grep", "-c", "root", "--", "/etc/passwd"}, "-c took \"root\" from the remote command as zembrant's --config" + remedy},
      // The first of several such flags is named.
      {{"run", "a", "-l", "debug", "-c", "x", "b"}, "-l took \"debug\" from the remote command as zembrant's --loglevel" + remedy},
      // Flags after the last word, before the first, long flags, glued values.
      {{"run", "whoami", "-t", "Name == \"a\""}, ""},
      {{"run", "ls", "-l", "info"}, ""},
      {{"run", "ls", "-la"}, ""},
      {{"-l", "debug", "run", "ls", "/tmp"}, ""},
      {{"run", "-l", "debug", "ls", "/tmp"}, ""},
      {{"run", "ls", "--json", "false", "--target", "Name == \"a\"", "x"}, ""},
      {{"run", "ls", "--loglevel", "info", "x"}, ""},
      {{"run", "ls", "-tName==\"x\"", "y"}, ""},
      {{"run", "ls", "-j", "x"}, ""},
      {{"run", "--", "grep", "-c", "root", "/etc/passwd"}, ""},
      {{"run", "grep", "--", "-c", "root", "/etc/passwd"}, ""},
  };
  for (const Case& c : cases) {
    Tree tree;
    base::Status status = CheckRunFlagsInCommand(tree.run->MergedFlags(), c.args);
    std::string got = status ? "" : status.error().Text();
    EXPECT_EQ(got, c.error) << testing::PrintToString(c.args);
  }
}

TEST(RunFlagsInCommandTest, EmptyCommandsAndUnitNames) {
  struct Case {
    std::vector<std::string> args;
    bool empty;
  } cases[] = {
      {{""}, true}, {{"   "}, true}, {{"", " "}, true}, {{"\t"}, true}, {{"uptime"}, false}, {{"", "x"}, false},
  };
  for (const Case& c : cases) {
    base::Status run = CheckRunCommandNotEmpty(c.args);
    base::Status service = CheckServiceNameNotEmpty(c.args);
    EXPECT_EQ(!run, c.empty) << testing::PrintToString(c.args);
    EXPECT_EQ(!service, c.empty) << testing::PrintToString(c.args);
    if (c.empty) {
      EXPECT_EQ(run.error().Text(), "the command to run is empty");
      EXPECT_EQ(service.error().Text(), "the service name is empty");
    }
  }
}

TEST(StrictRequestedTest, FoundFromTheWordsTheEnvironmentAndTheFile) {
  testsupport::TempDir dir;
  const std::string on_file = dir.Write("on.toml", "[fleet]\nstrict = true\n");
  const std::string off_file = dir.Write("off.toml", "[fleet]\nstrict = false\n");
  const std::string broken = dir.Write("broken.toml", "[fleet\n");
  struct Case {
    std::vector<std::string> args;
    std::string env;  // FLEET.STRICT
    std::string default_file;
    bool strict;
  } cases[] = {
      {{"run", "uptime", "--sumary"}, "", "", false},
      {{"run", "uptime", "--sumary", "--strict"}, "", "", true},
      {{"--strict", "frob"}, "", "", true},
      {{"run", "uptime", "--strict=false"}, "true", "", false},
      {{"run", "uptime", "--strict=true"}, "", "", true},
      {{"run", "uptime", "--strict=yes"}, "", "", false},
      // After a lone "--" the word is the remote command's; as a flag's
      // value it is that flag's.
      {{"run", "--", "uptime", "--strict"}, "", "", false},
      {{"run", "-t", "--strict", "uptime", "--x"}, "", "", false},
      {{"run", "uptime", "--x"}, "1", "", true},
      {{"run", "uptime", "--x"}, "abc", "", false},
      {{"run", "uptime", "--x"}, "", on_file, true},
      {{"run", "uptime", "--x"}, "false", on_file, false},
      {{"-c", on_file, "run", "uptime", "--x"}, "", off_file, true},
      {{"--config=" + on_file, "run", "uptime", "--x"}, "", off_file, true},
      {{"-c" + on_file, "run", "uptime", "--x"}, "", off_file, true},
      {{"--config", off_file, "run", "uptime", "--x"}, "", on_file, false},
      {{"run", "uptime", "--x"}, "", broken, false},
      {{"run", "uptime", "--x"}, "", dir.Path("missing.toml"), false},
  };
  for (const Case& c : cases) {
    auto env = [&c](const std::string& name) -> std::optional<std::string> {
      if (name == "FLEET.STRICT" && !c.env.empty()) return c.env;
      return std::nullopt;
    };
    EXPECT_EQ(StrictRequested(c.args, c.default_file, env), c.strict)
        << testing::PrintToString(c.args) << " env=" << c.env << " file=" << c.default_file;
  }
}

// Every boolean key this tool added refuses a value that is not a boolean;
// the specified ones read it as false.
TEST(ToolBooleansTest, OnlyTheAddedKeysRefuseOtherWords) {
  size_t checked = 0;
  for (const Setting& s : Settings()) {
    if (!s.is_bool || s.key.empty()) continue;
    SCOPED_TRACE(std::string(s.key));
    Tree tree;
    std::map<std::string, std::string> environment = {{s.environment(), "yes"}};
    tree.store.SetEnvironment([environment](const std::string& name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    });
    tree.store.EnableEnvironment();
    base::Status status = CheckToolBooleans(tree.store);
    if (s.key.starts_with("fleet.")) {
      ++checked;
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), "invalid " + std::string(s.key) + ": \"yes\" from the environment variable " +
                                           s.environment() + " (use true or false)");
    } else {
      EXPECT_TRUE(status.has_value());
      EXPECT_FALSE(ReadBool(tree.store, s.id));
    }
  }
  EXPECT_GE(checked, 3u) << "fleet.summary, fleet.strict and fleet.shell at least";
}

}  // namespace
}  // namespace zembrant::cli
