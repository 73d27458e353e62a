#include <gtest/gtest.h>

#include "pkg/common/command/test_tree.h"

namespace zembrant::command {
namespace {

using testing::TestTree;

// Sorted by long name, not by shorthand. The widest left part, "  -l, --loglevel string", has 23
// characters, so every help text starts after 26. There is no final newline, as flagBlock trims
// its result, and the config path relies on the default home of TestTree.
const std::string kGlobalFlags =
    "      --ca string         Path to the CA cert (default \"ca.crt\")\n"
    "      --cert string       Path to the client cert (default \"cert.crt\")\n"
    "  -c, --config string     config file (default \"/home/ops/.zembrant/config.toml\")\n"
    "      --insecure          Skip server certificate verification\n"
    "  -j, --json              Output logs in JSON format\n"
    "      --key string        Path to the client key (default \"key.key\")\n"
    "  -l, --loglevel string   Log level (default \"info\")\n"
    "  -t, --target string     Fetch instances that match the target selection criteria\n"
    "      --use-private-ip    Connect to private IPs instead of public ones";

// For the root its own persistent flags count as local, so they stand under Flags and there is no
// Global Flags block. The completion and help commands are listed although TestTree does not add
// them itself.
const std::string kRootHelpHead =
    "Control your compute fleet at scale\n"
    "\n"
    "Usage:\n"
    "  zembrant [command]\n"
    "\n"
    "Core Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "\n"
    "Action Commands:\n"
    "  run         Run a shell command on remote servers\n"
    "  service     Manage services\n"
    "\n"
    "Flags:\n"
    "      --ca string         Path to the CA cert (default \"ca.crt\")\n"
    "      --cert string       Path to the client cert (default \"cert.crt\")\n"
    "  -c, --config string     config file (default \"/home/ops/.zembrant/config.toml\")\n"
    "  -h, --help              help for zembrant\n"
    "      --insecure          Skip server certificate verification\n"
    "  -j, --json              Output logs in JSON format\n"
    "      --key string        Path to the client key (default \"key.key\")\n"
    "  -l, --loglevel string   Log level (default \"info\")\n"
    "  -t, --target string     Fetch instances that match the target selection criteria\n"
    "      --use-private-ip    Connect to private IPs instead of public ones\n";

// The version flag sorts last, so its line can simply be appended. It is padded to the same 26
// characters as the others.
const std::string kRootHelp = kRootHelpHead + "  -v, --version           version for zembrant\n";

// Each flag block is aligned on its own: with only "  -h, --help" in it, 12 characters wide, the
// help text starts after 15, while the global block below starts its texts after 26. The text has
// no final newline, as the kCommand layout adds none.
const std::string kRunHelp =
    "Run a shell command on remote servers\n"
    "\n"
    "Usage:\n"
    "  zembrant run <command to run> [flags]\n"
    "\n"
    "Examples:\n"
    "  zembrant run whoami\n"
    "  zembrant run whoami --target \"labels.foo = bar AND labels.environment = staging\"\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for run\n"
    "\n"
    "Global Flags:\n" +
    kGlobalFlags;

// Service is a group, so the usage head has only the [command] line and no line ending in [flags].
// The subcommands come in name order, not in the order TestTree adds them.
const std::string kServiceHelp =
    "Manage services\n"
    "\n"
    "Usage:\n"
    "  zembrant service [command]\n"
    "\n"
    "Available Commands:\n"
    "  restart     Restart a service\n"
    "  start       Start a service\n"
    "  status      Return the status of the service\n"
    "  stop        Stop a service\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for service\n"
    "\n"
    "Global Flags:\n" +
    kGlobalFlags +
    "\n"
    "\n"
    "Use \"zembrant service [command] --help\" for more information about a command.";

// The place of -h matters: before the command name it asks for the root's help, after it for that
// command's. Words that help cannot resolve below a found command are ignored, so help service
// nosuch still shows the service screen.
TEST(HelpScreenTest, RootRunAndServiceByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h", "service"}, kRootHelp},
      {{"help"}, kRootHelpHead},  // the root is not executed: no version flag
      {{"run", "--help"}, kRunHelp},
      {{"help", "run"}, kRunHelp},
      {{"service"}, kServiceHelp},
      {{"service", "-h"}, kServiceHelp},
      {{"help", "service"}, kServiceHelp},
      {{"help", "service", "nosuch"}, kServiceHelp},
  };
  for (const Case& c : cases) {
    // A tree used twice would hold both screens in out and could keep the version flag from an
    // earlier run, which the plain help case must not show.
    TestTree tree;
    ASSERT_TRUE(tree.Execute(c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(tree.out, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(tree.err, "");
  }
}

TEST(HelpScreenTest, ServiceSubcommand) {
  TestTree tree;
  ASSERT_TRUE(tree.Execute({"service", "status", "--help"}).has_value());
  EXPECT_EQ(tree.out,
            "Return the status of the service\n"
            "\n"
            "Usage:\n"
            "  zembrant service status <servicename> [flags]\n"
            "\n"
            "Examples:\n"
            "  zembrant service status nginx\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for status\n"
            "\n"
            "Global Flags:\n" +
                kGlobalFlags);
}

// Completion gets the root layout, whose two fixed groups match none of its children, so both
// headings stay empty. That layout also ends with a newline, unlike the run and service screens.
TEST(HelpScreenTest, CompletionAndItsShells) {
  TestTree tree;
  ASSERT_TRUE(tree.Execute({"completion", "--help"}).has_value());
  EXPECT_EQ(tree.out,
            "Generate the autocompletion script for zembrant for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n"
            "\n"
            "Usage:\n"
            "  zembrant completion [command]\n"
            "\n"
            "Core Commands:\n"
            "\n"
            "Action Commands:\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for completion\n"
            "\n"
            "Global Flags:\n" +
                kGlobalFlags + "\n");

  // Bash has its usage line without [flags], although flags are listed below it; zsh, checked
  // next, does show [flags]. The widest part here is "      --no-descriptions" with 23 characters,
  // so the help flag gets 14 spaces.
  TestTree bash;
  ASSERT_TRUE(bash.Execute({"completion", "bash", "--help"}).has_value());
  EXPECT_TRUE(bash.out.starts_with("Generate the autocompletion script for the bash shell.\n\n")) << bash.out;
  EXPECT_NE(bash.out.find("\tsource <(zembrant completion bash)\n"), std::string::npos);
  EXPECT_NE(bash.out.find("\n\nUsage:\n  zembrant completion bash\n\nCore Commands:\n\nAction Commands:\n\n"
                          "Flags:\n"
                          "  -h, --help              help for bash\n"
                          "      --no-descriptions   disable completion descriptions\n"
                          "\n"
                          "Global Flags:\n"),
            std::string::npos)
      << bash.out;

  TestTree zsh;
  ASSERT_TRUE(zsh.Execute({"completion", "zsh", "-h"}).has_value());
  EXPECT_NE(zsh.out.find("\n  zembrant completion zsh [flags]\n"), std::string::npos) << zsh.out;
  // For these two shells only the command path is checked, not the rest of the screen.
  for (const char* shell : {"fish", "powershell"}) {
    TestTree t;
    ASSERT_TRUE(t.Execute({"completion", shell, "--help"}).has_value());
    EXPECT_NE(t.out.find("zembrant completion " + std::string(shell)), std::string::npos) << t.out;
  }
}

// The run counts as a success although the topic is unknown, and nothing may reach the normal
// output.
TEST(HelpScreenTest, UnknownHelpTopicGoesToStandardError) {
  TestTree tree;
  ASSERT_TRUE(tree.Execute({"help", "nosuch"}).has_value());
  EXPECT_EQ(tree.out, "");
  // The root's usage, not its help: no description and neither help nor version flag.
  EXPECT_EQ(tree.err,
            "Unknown help topic [`nosuch`]\n"
            "Usage:\n"
            "  zembrant [command]\n"
            "\n"
            "Core Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "\n"
            "Action Commands:\n"
            "  run         Run a shell command on remote servers\n"
            "  service     Manage services\n"
            "\n"
            "Flags:\n" +
                kGlobalFlags + "\n");

  // A word that contains a backquote cannot stand between backquotes, so it falls back to double
  // quotes; the plain x beside it keeps them. Both words are listed, not just the first.
  TestTree odd;
  ASSERT_TRUE(odd.Execute({"help", "no`such", "x"}).has_value());
  EXPECT_TRUE(odd.err.starts_with("Unknown help topic [\"no`such\" `x`]\nUsage:\n")) << odd.err;
}

TEST(HelpScreenTest, WholeNumberFlagsShowIntAndANonZeroDefault) {
  TestTree tree;
  Command* run = tree.root->FindChild("run");
  ASSERT_NE(run, nullptr);
  run->Flags().AddInt("max-hosts", '\0', 0, "Most hosts");
  run->Flags().AddInt("parallel", '\0', 1000, "Hosts at once");
  ASSERT_TRUE(tree.Execute({"run", "--help"}).has_value());
  EXPECT_NE(tree.out.find("Flags:\n"
                          "  -h, --help            help for run\n"
                          "      --max-hosts int   Most hosts\n"
                          "      --parallel int    Hosts at once (default 1000)\n"
                          "\n"),
            std::string::npos)
      << tree.out;
}

// The home is /home/o"p\s/ once the C++ escapes are read. On the screen the quote and the
// backslash each gain a backslash, and the slash at its end meets the one that TestTree adds,
// which gives the double slash before .zembrant.
TEST(HelpScreenTest, HomeWithQuoteAndBackslashIsEscaped) {
  TestTree tree("/home/o\"p\\s/");
  ASSERT_TRUE(tree.Execute({"run", "--help"}).has_value());
  EXPECT_NE(tree.out.find("config file (default \"/home/o\\\"p\\\\s//.zembrant/config.toml\")\n"), std::string::npos)
      << tree.out;
}

}  // namespace
}  // namespace zembrant::command
