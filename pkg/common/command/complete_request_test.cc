/*
 * Exercises completion from the outside: whole command lines go through a TestTree, which records
 * standard output, error output and startup hook runs. One table pins the exact answer of the
 * request command, and further tests cover its argument rule, its absence from help and the
 * wording of the directive note. The last test checks that each shell's generated script registers
 * the program and calls the right request word.
 */
#include <gtest/gtest.h>

#include "pkg/common/command/dispatch.h"
#include "pkg/common/command/test_tree.h"

namespace zembrant::command {
namespace {

using testing::TestTree;

// Expected outputs are exact, including candidate order. Their last line is the directive: ":4"
// bars file names, ":0" leaves the shell its default and ":1" reports an error.
TEST(CompletionRequestTest, OutputFormatAndDirective) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "ser"}, "service\tManage services\n:4\n"},
      {{"__completeNoDesc", "ser"}, "service\n:4\n"},
      {{"__complete", ""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "run\tRun a shell command on remote servers\n"
       "service\tManage services\n:4\n"},
      {{"__complete", "service", "r"}, "restart\tRestart a service\n:4\n"},
      {{"__complete", "service", "st"},
       "start\tStart a service\nstatus\tReturn the status of the service\nstop\tStop a service\n:4\n"},
      {{"__complete", "--log"}, "--loglevel\tLog level\n:4\n"},
      {{"__complete", "--loglevel", ""}, "debug\ninfo\nwarn\nerror\nfatal\n:4\n"},
      {{"__complete", "-l", "e"}, "error\n:4\n"},
      {{"__complete", "--loglevel=w"}, "--loglevel=warn\n:4\n"},
      {{"__complete", "run", "ls", "--json="}, "--json=true\n--json=false\n:4\n"},
      {{"__complete", "--config", ""}, ":0\n"},   // file names
      {{"__complete", "--ca=x"}, ":0\n"},
      {{"__complete", "--target", ""}, ":4\n"},
      {{"__complete", "run", ""}, ":4\n"},
      {{"__complete", "nosuch", ""}, ":1\n"},
      {{"__complete", "completion", "f"}, "fish\tGenerate the autocompletion script for fish\n:4\n"},
      {{"__complete", "help", "service", "s"},
       "start\tStart a service\nstatus\tReturn the status of the service\nstop\tStop a service\n:4\n"},
      {{"__complete", "-j", "--j"}, ":4\n"},  // a flag already given is not offered again
      {{"__complete", "run", "--", "--j"}, ":4\n"},
      {{"__complete", "--target", "x", "se"}, "service\tManage services\n:4\n"},
      {{"__complete", "-"},
       "--ca\tPath to the CA cert\n--cert\tPath to the client cert\n--config\tconfig file\n-c\tconfig file\n"
       "--help\thelp for zembrant\n-h\thelp for zembrant\n--insecure\tSkip server certificate verification\n"
       "--json\tOutput logs in JSON format\n-j\tOutput logs in JSON format\n--key\tPath to the client key\n"
       "--loglevel\tLog level\n-l\tLog level\n"
       "--target\tFetch instances that match the target selection criteria\n"
       "-t\tFetch instances that match the target selection criteria\n"
       "--use-private-ip\tConnect to private IPs instead of public ones\n"
       "--version\tversion for zembrant\n-v\tversion for zembrant\n:4\n"},
  };
  // A fresh tree for each case keeps captured output, the hook count and parsed flag values from
  // carrying over.
  for (const Case& c : cases) {
    TestTree tree;
    base::Status status = tree.Execute(c.args);
    // Holds for the "nosuch" case too, where the error shows only as ":1" in the output.
    ASSERT_TRUE(status.has_value()) << ::testing::PrintToString(c.args) << status.error().Text();
    EXPECT_EQ(tree.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(tree.err.starts_with("Completion ended with directive ")) << tree.err;
    // The request is a command with a handler, so the startup hooks run for it as for others,
    // exactly once.
    EXPECT_EQ(tree.hooks, 1);
    // Only for this invocation.
    EXPECT_EQ(tree.root->FindChild("__complete"), nullptr);
  }
}

// A bare request breaks the one-argument minimum. An empty word does count as an argument, as the
// {"__complete", ""} case above shows.
TEST(CompletionRequestTest, NeedsAWordAndIsHidden) {
  TestTree tree;
  base::Status status = tree.Execute({"__complete"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "requires at least 1 arg(s), only received 0");

  // A second tree, so that the help text is searched without anything left from the failed run.
  TestTree help;
  ASSERT_TRUE(help.Execute({"--help"}).has_value());
  EXPECT_EQ(help.out.find("__complete"), std::string::npos);
  EXPECT_TRUE(IsCompletionRequest(*help.root, {"__completeNoDesc", "x"}));
  // The word matters only where it selects the command; here it is just an argument of `run`.
  EXPECT_FALSE(IsCompletionRequest(*help.root, {"run", "__complete"}));
  // Asking the question must leave no request command behind in the tree.
  EXPECT_EQ(help.root->FindChild("__complete"), nullptr);
}

// 6 is 2 + 4, so two names are joined in ascending bit order; 0 has no bit set and gets the name
// "default".
TEST(CompletionRequestTest, DirectiveNote) {
  EXPECT_EQ(internal::DirectiveNote(0), "Completion ended with directive 0: default\n");
  EXPECT_EQ(internal::DirectiveNote(6), "Completion ended with directive 6: no space, no file completion\n");
}

TEST(CompletionScriptTest, ScriptsRegisterTheProgramAndCallTheRequest) {
  struct Case {
    const char* shell;
    const char* registers;
  } cases[] = {
      {"bash", "complete -o default -F __zembrant_complete zembrant\n"},
      {"zsh", "compdef _zembrant zembrant\n"},
      {"fish", "complete -c zembrant -f -a '(__zembrant_complete)'\n"},
      {"powershell", "Register-ArgumentCompleter -CommandName 'zembrant' -Native"},
  };
  for (const Case& c : cases) {
    TestTree with;
    ASSERT_TRUE(with.Execute({"completion", c.shell}).has_value());
    EXPECT_NE(with.out.find(c.registers), std::string::npos) << c.shell;
    // The blanks on both sides matter: they keep the search from matching "__completeNoDesc" or
    // the tail of a function name such as "__zembrant_complete".
    EXPECT_NE(with.out.find(" __complete "), std::string::npos) << c.shell;
    EXPECT_EQ(with.out.find("__completeNoDesc"), std::string::npos) << c.shell;
    // A leftover marker would mean that the template was not filled in completely.
    EXPECT_EQ(with.out.find("@NAME@"), std::string::npos) << c.shell;
    EXPECT_EQ(with.out.find("@FUNC@"), std::string::npos) << c.shell;
    // Uses its own tree, so the output holds only the script made without descriptions.
    TestTree without;
    ASSERT_TRUE(without.Execute({"completion", c.shell, "--no-descriptions"}).has_value());
    EXPECT_NE(without.out.find(" __completeNoDesc "), std::string::npos) << c.shell;
  }
}

}  // namespace
}  // namespace zembrant::command
