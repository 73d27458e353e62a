#include "pkg/common/command/dispatch.h"

#include <gtest/gtest.h>

#include "pkg/common/command/test_tree.h"

namespace zembrant::command {
namespace {

using testing::TestTree;

constexpr const char* kRootHeading = "Control your compute fleet at scale\n\nUsage:\n  zembrant [command]\n";
constexpr const char* kServiceHeading = "Manage services\n\nUsage:\n  zembrant service [command]\n";
constexpr const char* kRunHeading = "Run a shell command on remote servers\n\nUsage:\n  zembrant run <command to run> [flags]\n";

// Several rows depend on the walk running before flags are parsed. In "--json false run ls" the
// boolean flag takes no value, so "false" becomes the first candidate and is unknown at the root;
// in "run ls --json false" it is a plain argument. In "--help run" the help flag is not defined
// yet and swallows "run", so the root's help appears. "service reload nginx" stops at the service
// group, which prints its help instead of failing.
TEST(DispatchTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string error;         // empty: success
    std::string out_prefix;    // what standard output starts with
    int hooks;                 // start-up hook runs
    std::string called;        // command path of the handler called, if any
    std::vector<std::string> called_args;
  } cases[] = {
      {{}, "", kRootHeading, 0, "", {}},
      {{"service"}, "", kServiceHeading, 0, "", {}},
      {{"service", "reload", "nginx"}, "", kServiceHeading, 0, "", {}},
      {{"Run", "ls"}, "unknown command \"Run\" for \"zembrant\"\n\nDid you mean this?\n\trun\n", "", 0, "", {}},
      {{"serv"}, "unknown command \"serv\" for \"zembrant\"\n\nDid you mean this?\n\tservice\n", "", 0, "", {}},
      {{"xyz"}, "unknown command \"xyz\" for \"zembrant\"", "", 0, "", {}},
      {{"hel"}, "unknown command \"hel\" for \"zembrant\"", "", 0, "", {}},  // help is never suggested
      {{"run"}, "requires at least 1 arg(s), only received 0", "", 1, "", {}},
      {{"run", "--", "ls", "-la"}, "", "", 1, "zembrant run", {"ls", "-la"}},
      {{"--target", "Name == \"x\"", "run", "uptime"}, "", "", 1, "zembrant run", {"uptime"}},
      {{"run", "uptime", "--target", "Name == \"x\""}, "", "", 1, "zembrant run", {"uptime"}},
      {{"run", "ls", "--json", "false"}, "", "", 1, "zembrant run", {"ls", "false"}},
      {{"--json", "false", "run", "ls"}, "unknown command \"false\" for \"zembrant\"", "", 0, "", {}},
      {{"--help", "run"}, "", kRootHeading, 0, "", {}},
      {{"-h", "run"}, "", kRootHeading, 0, "", {}},
      {{"run", "--help"}, "", kRunHeading, 0, "", {}},
      {{"run", "--version"}, "unknown flag: --version", "", 0, "", {}},
      {{"run", "--help", "--bogus"}, "unknown flag: --bogus", "", 0, "", {}},
      {{"-v"}, "", "zembrant version 1.2.3, commit: abcdef0, date: 2026-12-21T08:14:57Z\n", 0, "", {}},
      {{"--version"}, "", "zembrant version 1.2.3, commit: abcdef0, date: 2026-12-21T08:14:57Z\n", 0, "", {}},
      {{"service", "restart", "nginx"}, "", "", 1, "zembrant service restart", {"nginx"}},
      {{"service", "status"}, "requires at least 1 arg(s), only received 0", "", 1, "", {}},
      {{"-l", "debug", "service", "-j", "stop", "a", "b"}, "", "", 1, "zembrant service stop", {"a", "b"}},
      {{"completion", "zsh", "extra"}, "unknown command \"extra\" for \"zembrant completion zsh\"", "", 1, "", {}},
      {{"completion", "extra"}, "", "Generate the autocompletion script for zembrant for the specified shell.\n", 0, "", {}},
      {{"completion", "bash"}, "", "# bash completion for zembrant\n", 1, "", {}},
      {{"help"}, "", kRootHeading, 1, "", {}},
      {{"help", "run"}, "", kRunHeading, 1, "", {}},
      {{"--bogus"}, "unknown flag: --bogus", "", 0, "", {}},
      {{"run", "ls", "-x"}, "unknown shorthand flag: 'x' in -x", "", 0, "", {}},
      {{"run", "ls", "--target"}, "flag needs an argument: --target", "", 0, "", {}},
      {{"run", "ls", "-t"}, "flag needs an argument: 't' in -t", "", 0, "", {}},
      {{"run", "ls", "---x"}, "bad flag syntax: ---x", "", 0, "", {}},
      {{"run", "ls", "--json=maybe"},
       "invalid argument \"maybe\" for \"-j, --json\" flag: parsing \"maybe\": invalid syntax", "", 0, "", {}},
      // The word found as the command is the one removed, not an equal flag value before it.
      {{"-t", "run", "-j", "run", "ls"}, "", "", 1, "zembrant run", {"ls"}},
  };
  // Each case gets its own tree, because flag values and changed marks live in the flag records
  // and would carry over from one command line to the next.
  for (const Case& c : cases) {
    TestTree tree;
    base::Status status = tree.Execute(c.args);
    std::string where = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a successful status.
      EXPECT_TRUE(status.has_value()) << where << ": " << status.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which exists only on
      // failure. It ends the whole table, not just this case.
      ASSERT_FALSE(status.has_value()) << where;
      EXPECT_EQ(status.error().Text(), c.error) << where;
    }
    EXPECT_TRUE(tree.out.starts_with(c.out_prefix)) << where << "\n" << tree.out;
    // Every text starts with the empty prefix, so the check above proves nothing for these cases
    // and the output is compared in full.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(tree.out, "") << where;
    }
    EXPECT_EQ(tree.hooks, c.hooks) << where;
    if (c.called.empty()) {
      EXPECT_TRUE(tree.calls.empty()) << where;
    } else {
      ASSERT_EQ(tree.calls.size(), 1u) << where;
      EXPECT_EQ(tree.calls[0].command, c.called) << where;
      EXPECT_EQ(tree.calls[0].args, c.called_args) << where;
    }
  }
}

TEST(DispatchTest, FlagsReachTheHandlerThroughTheMergedSet) {
  TestTree tree;
  std::string seen_target, seen_json;
  bool seen_changed = true;
  tree.root->FindChild("run")->mutable_definition().handler = [&](Command& cmd, const std::vector<std::string>&) {
    seen_target = cmd.LookupFlag("target")->value_text();
    seen_json = cmd.LookupFlag("json")->value_text();
    seen_changed = cmd.LookupFlag("loglevel")->changed();
    return base::Ok();
  };
  ASSERT_TRUE(tree.Execute({"run", "-jt", "Name == \"x\"", "uptime"}).has_value());
  EXPECT_EQ(seen_target, "Name == \"x\"");
  EXPECT_EQ(seen_json, "true");
  EXPECT_FALSE(seen_changed);
}

TEST(DispatchTest, HandlerErrorComesBackAndHookRunsFirst) {
  TestTree tree;
  tree.fail_with = "could not filter instance list: boom";
  std::vector<std::string> order;
  // The hook adds one entry, so the comparison below also shows that it ran exactly once.
  tree.root->AddStartupHook([&] { order.push_back("hook"); });
  base::Status status = tree.Execute({"service", "start", "nginx"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "could not filter instance list: boom");
  EXPECT_EQ(order, std::vector<std::string>{"hook"});
}

TEST(DispatchTest, BuiltinCommandsAreAddedInOrderAndOnce) {
  TestTree tree;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& child : tree.root->Commands()) out.emplace_back(child->Name());
    return out;
  };
  // A group without further words prints its help and succeeds, which makes it a handy command for
  // setting up the built-in ones.
  ASSERT_TRUE(tree.Execute({"service"}).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"run", "service", "help", "completion"}));
  // Another dispatch replaces help and keeps the one completion command.
  ASSERT_TRUE(tree.Execute({"service"}).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"run", "service", "completion", "help"}));
  std::vector<std::string> shells;
  for (const auto& child : tree.root->FindChild("completion")->Commands()) shells.emplace_back(child->Name());
  EXPECT_EQ(shells, (std::vector<std::string>{"bash", "zsh", "fish", "powershell"}));
}

TEST(DispatchTest, AChildNamedCompletionIsKept) {
  TestTree tree;
  tree.root->AddCommand(std::make_unique<Command>(CommandDefinition{.use = "mine", .aliases = {"completion"}}));
  ASSERT_TRUE(tree.Execute({}).has_value());
  EXPECT_EQ(tree.root->FindChild("completion")->Name(), "mine");
}

TEST(SuggestionTest, DistanceAndPrefix) {
  TestTree tree;
  // Puts the completion command under the root, which the suggestions below expect to find.
  ASSERT_TRUE(tree.Execute({"service"}).has_value());
  Command& root = *tree.root;
  EXPECT_EQ(internal::SuggestionText(root, "rn"), "\n\nDid you mean this?\n\trun\n");
  EXPECT_EQ(internal::SuggestionText(root, "SERVICEX"), "\n\nDid you mean this?\n\tservice\n");
  EXPECT_EQ(internal::SuggestionText(root, "s"), "\n\nDid you mean this?\n\tservice\n");
  // Insertion order: run before completion.
  EXPECT_EQ(internal::SuggestionText(root, ""), "\n\nDid you mean this?\n\trun\n\tservice\n\tcompletion\n");
  EXPECT_EQ(internal::SuggestionText(root, "comp"), "\n\nDid you mean this?\n\tcompletion\n");
  // Turning "xyz" into "run" takes 3 edits, one more than the limit, although the lengths are
  // equal.
  EXPECT_EQ(internal::SuggestionText(root, "xyz"), "");
  // The length gap alone rules out every child, so no distance is computed for the megabyte-long
  // word.
  EXPECT_EQ(internal::SuggestionText(root, std::string(1 << 20, 'r')), "");
  EXPECT_EQ(internal::Levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(internal::Levenshtein("", "abc"), 3u);
  EXPECT_EQ(internal::Levenshtein("run", "run"), 0u);
}

// The expected numbers are positions in args, not counts. Nothing is executed first, so help and
// version are still unknown to the root. In {"", "-", "b"} the first two words are skipped but
// still counted, which leaves position 2; in {"b", "--target"} the scan ends because no value
// follows.
TEST(DispatchTest, CandidateWordScan) {
  TestTree tree;
  Command& root = *tree.root;
  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> words;
  } cases[] = {
      {{"a", "--", "b"}, {0}},
      {{"--target", "x", "b"}, {2}},
      {{"--json", "b"}, {1}},
      {{"--target=x", "b"}, {1}},
      {{"-j", "b"}, {1}},
      {{"-t", "x", "b"}, {2}},
      {{"-h", "b"}, {}},  // help is not known yet: it takes a value
      {{"--version", "b"}, {}},
      {{"-jt", "b"}, {1}},
      {{"", "-", "b"}, {2}},
      {{"b", "--target"}, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::CandidateWords(root, c.args), c.words) << ::testing::PrintToString(c.args);
  }
}

TEST(DispatchTest, ManyAndHugeArgumentsDoNotCrash) {
  TestTree tree;
  std::vector<std::string> args(10000, "x");
  args.insert(args.begin(), "run");
  args.push_back(std::string(1 << 20, 'y'));
  args.push_back("\xff\xfe");
  ASSERT_TRUE(tree.Execute(args).has_value());
  ASSERT_EQ(tree.calls.size(), 1u);
  // The 10000 short words, the huge one and the invalid bytes remain; "run" was taken out by the
  // walk.
  EXPECT_EQ(tree.calls[0].args.size(), 10002u);

  TestTree bad;
  // The single byte passes the length check against "run" with a gap of 2, but the distance is 3,
  // so no suggestion is added. The message shows the byte escaped.
  base::Status status = bad.Execute({"\xff"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "unknown command \"\\xff\" for \"zembrant\"");
}

}  // namespace
}  // namespace zembrant::command
