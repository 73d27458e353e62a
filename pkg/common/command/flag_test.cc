/*
 * Tests flag parsing through the public functions, mostly with tables of argument lists and
 * expected results. Most tests build a new FlagSet for each case, run ParseFlags on it and then
 * read the records back through flags() or Lookup. Error cases compare the complete message, so a
 * change of wording in the parser has to be made here too. One test builds its sets by hand to
 * show that a record shared between sets is changed in place.
 */
#include "pkg/common/command/flag.h"

#include <map>

#include <gtest/gtest.h>

namespace zembrant::command {
namespace {

// Each call makes new records. Parsing writes values and marks into them, so a set reused between
// cases would carry results over. The flags cover text and boolean types, and insecure has no
// shorthand, which changes how errors name it.
FlagSet testFlags() {
  FlagSet flags;
  flags.AddText("loglevel", 'l', "info", "Log level");
  flags.AddBool("json", 'j', false, "Output logs in JSON format");
  flags.AddText("target", 't', "", "targets");
  flags.AddBool("insecure", '\0', false, "insecure");
  flags.AddBool("help", 'h', false, "help");
  return flags;
}

// Covers the accepted spellings of a flag and its value, along with the words that stay
// positional. The cases "--json false" and "--target --json" show the two sides of one rule: the
// type of the flag, not the look of the next word, decides whether that word is consumed.
TEST(FlagSyntaxTest, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // flags expected changed, with their values
  } cases[] = {
      {{"ls", "--loglevel=debug"}, {"ls"}, {{"loglevel", "debug"}}},
      {{"--loglevel", "debug", "ls"}, {"ls"}, {{"loglevel", "debug"}}},
      {{"--target", "--json"}, {}, {{"target", "--json"}}},  // a text flag takes the next word, whatever it is
      {{"--target="}, {}, {{"target", ""}}},
      {{"--target=a=b"}, {}, {{"target", "a=b"}}},
      {{"--json", "false"}, {"false"}, {{"json", "true"}}},  // a boolean never takes the next word
      {{"--json=false"}, {}, {{"json", "false"}}},
      {{"--json=T", "--insecure=0"}, {}, {{"json", "true"}, {"insecure", "false"}}},
      {{"-ldebug"}, {}, {{"loglevel", "debug"}}},
      {{"-l=debug"}, {}, {{"loglevel", "debug"}}},
      {{"-l", "debug"}, {}, {{"loglevel", "debug"}}},
      {{"-jl", "warn"}, {}, {{"json", "true"}, {"loglevel", "warn"}}},
      {{"-jlwarn"}, {}, {{"json", "true"}, {"loglevel", "warn"}}},
      {{"-la"}, {}, {{"loglevel", "a"}}},
      {{"-j=false"}, {}, {{"json", "false"}}},
      {{"-", "x"}, {"-", "x"}, {}},
      {{"", "x"}, {"", "x"}, {}},
      {{"a", "--", "--json", "-l", "b"}, {"a", "--json", "-l", "b"}, {}},
      {{"-l", "a", "-l", "b"}, {}, {{"loglevel", "b"}}},      // the last value wins
      {{"--loglevel", "info"}, {}, {{"loglevel", "info"}}},  // changed even when equal to the default
  };
  for (const Case& c : cases) {
    FlagSet flags = testFlags();
    auto positional = ParseFlags(flags, c.args);
    ASSERT_TRUE(positional.has_value()) << ::testing::PrintToString(c.args) << ": " << positional.error().Text();
    EXPECT_EQ(*positional, c.positional) << ::testing::PrintToString(c.args);
    // Goes through the whole set and not just the expected names, so a case also fails when
    // parsing touches a flag it should have left alone.
    for (const auto& flag : flags.flags()) {
      auto want = c.values.find(flag->name());
      // A flag missing from `values` must still hold its default and have no changed mark.
      if (want == c.values.end()) {
        EXPECT_FALSE(flag->changed()) << flag->name() << " in " << ::testing::PrintToString(c.args);
        EXPECT_EQ(flag->value_text(), flag->default_text());
      } else {
        EXPECT_TRUE(flag->changed()) << flag->name() << " in " << ::testing::PrintToString(c.args);
        EXPECT_EQ(flag->value_text(), want->second) << flag->name() << " in " << ::testing::PrintToString(c.args);
      }
    }
  }
}

// Pins down which part of a word each message repeats. For "-jxy" the j has been consumed when x
// fails, so the message shows "-xy". A two-byte character is quoted whole, while a lone byte that
// is not UTF-8 appears as an escape. Flags are named with their shorthand if they have one, so
// insecure is shown by its long name alone.
TEST(FlagSyntaxTest, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--version"}, "unknown flag: --version"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"--Json"}, "unknown flag: --Json"},  // names are case-sensitive
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-jx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-jxy"}, "unknown shorthand flag: 'x' in -xy"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {{"-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"--target"}, "flag needs an argument: --target"},
      {{"-t"}, "flag needs an argument: 't' in -t"},
      {{"-jt"}, "flag needs an argument: 't' in -t"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--json=yes"}, "invalid argument \"yes\" for \"-j, --json\" flag: parsing \"yes\": invalid syntax"},
      {{"--insecure=2"}, "invalid argument \"2\" for \"--insecure\" flag: parsing \"2\": invalid syntax"},
      {{"-j=no"}, "invalid argument \"no\" for \"-j, --json\" flag: parsing \"no\": invalid syntax"},
      {{"--json=\"x\n"}, "invalid argument \"\\\"x\\n\" for \"-j, --json\" flag: parsing \"\\\"x\\n\": invalid syntax"},
  };
  for (const Case& c : cases) {
    FlagSet flags = testFlags();
    auto positional = ParseFlags(flags, c.args);
    ASSERT_FALSE(positional.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(positional.error().Text(), c.error);
  }
}

// A Result tests as true when it holds a value, even a parsed false, so the words are compared
// with the expected value and only the rejected ones are checked with has_value().
TEST(FlagSyntaxTest, BooleanSpellings) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(word), true) << word;
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(word), false) << word;
  for (std::string_view word : {"", "yes", "tRUE", "on", " true"}) EXPECT_FALSE(ParseBool(word).has_value()) << word;
}

// The text is checked before anything is stored, so a refused value leaves the record at its
// default.
TEST(FlagSyntaxTest, FailedBooleanKeepsItsValueAndMark) {
  FlagSet flags = testFlags();
  ASSERT_FALSE(ParseFlags(flags, {"--json=maybe"}).has_value());
  EXPECT_FALSE(flags.Lookup("json")->changed());
  EXPECT_EQ(flags.Lookup("json")->value_text(), "false");
}

// The cluster is kept only for a value glued to its letter without '='. In "-jldebug" the value is
// "debug" but the remembered word is the whole argument, including the j.
TEST(FlagSyntaxTest, ValueCutFromALetterClusterRemembersTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
    std::string cluster;
  } cases[] = {
      {{"-la"}, "a", "-la"},
      {{"-jldebug"}, "debug", "-jldebug"},
      {{"-l=a"}, "a", ""},
      {{"-l", "a"}, "a", ""},
      {{"--loglevel", "a"}, "a", ""},
      {{"-la", "--loglevel=warn"}, "warn", ""},  // a later setting forgets the cluster
      {{"-l", "x", "-lwarn"}, "warn", "-lwarn"},
  };
  // loglevel is the only flag checked; other letters in a case, such as j, are there to lengthen
  // the cluster.
  for (const Case& c : cases) {
    FlagSet flags = testFlags();
    ASSERT_TRUE(ParseFlags(flags, c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.Lookup("loglevel")->value_text(), c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.Lookup("loglevel")->cluster(), c.cluster) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, SharedRecordsAndOrder) {
  FlagSet own;
  own.AddBool("help", 'h', false, "help for run");
  FlagSet merged;
  auto parent = std::make_shared<Flag>("loglevel", 'l', false, "info", "Log level");
  // The command's own flags go in first, so its help flag wins over the one offered later under
  // the same name.
  for (const auto& f : own.flags()) merged.AddShared(f);
  merged.AddShared(parent);
  merged.AddShared(std::make_shared<Flag>("help", 'x', true, "false", "other"));  // name taken: ignored
  ASSERT_EQ(merged.flags().size(), 2u);
  // Parses through the merged set, while the next check reads the value through `parent`, which
  // was created outside it.
  ASSERT_TRUE(ParseFlags(merged, {"-l", "warn"}).has_value());
  EXPECT_EQ(parent->value_text(), "warn");  // the record itself changed
  EXPECT_EQ(merged.Sorted().front()->name(), "help");
  // The ignored record never entered the set, so its shorthand cannot be found either.
  EXPECT_EQ(merged.LookupShorthand('x'), nullptr);
}

// The accepted cases show that the stored text is the number written anew, without a plus sign or
// leading zeros. The two long numbers are the largest 64-bit signed value and the one after it, so
// they sit on either side of the range check.
TEST(FlagSyntaxTest, WholeNumberFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string value;  // empty: the error below
    std::string error;
  } cases[] = {
      {{"--parallel", "20"}, "20", ""},
      {{"--parallel=-1"}, "-1", ""},  // the sign is the command's to judge
      {{"--parallel", "+7"}, "7", ""},
      {{"--parallel", "007"}, "7", ""},
      {{"-p", "9223372036854775807"}, "9223372036854775807", ""},
      {{"--parallel", "abc"}, "", "invalid argument \"abc\" for \"-p, --parallel\" flag: parsing \"abc\": invalid syntax"},
      {{"--parallel", "1.5"}, "", "invalid argument \"1.5\" for \"-p, --parallel\" flag: parsing \"1.5\": invalid syntax"},
      {{"--parallel="}, "", "invalid argument \"\" for \"-p, --parallel\" flag: parsing \"\": invalid syntax"},
      {{"--parallel", "10%"}, "", "invalid argument \"10%\" for \"-p, --parallel\" flag: parsing \"10%\": invalid syntax"},
      {{"--parallel", "+-3"}, "", "invalid argument \"+-3\" for \"-p, --parallel\" flag: parsing \"+-3\": invalid syntax"},
      {{"--parallel", " 3"}, "", "invalid argument \" 3\" for \"-p, --parallel\" flag: parsing \" 3\": invalid syntax"},
      {{"-p", "9223372036854775808"}, "",
       "invalid argument \"9223372036854775808\" for \"-p, --parallel\" flag: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    FlagSet flags;
    // The reference stays usable after parsing because the set holds the record by pointer. No
    // case passes 1000, so finding that value afterwards means that nothing was stored.
    Flag& parallel = flags.AddInt("parallel", 'p', 1000, "hosts at once");
    auto positional = ParseFlags(flags, c.args);
    // An empty error text marks a case that must succeed; a failing case has to fill `error`.
    if (c.error.empty()) {
      ASSERT_TRUE(positional.has_value()) << ::testing::PrintToString(c.args) << ": " << positional.error().Text();
      EXPECT_EQ(parallel.value_text(), c.value);
      EXPECT_TRUE(parallel.changed());
    } else {
      ASSERT_FALSE(positional.has_value()) << ::testing::PrintToString(c.args);
      EXPECT_EQ(positional.error().Text(), c.error);
      EXPECT_EQ(parallel.value_text(), "1000");  // a failure keeps the value and the mark
      EXPECT_FALSE(parallel.changed());
    }
  }
}

// Sets the same boolean ten thousand times and then passes a single word of 1 MiB. That word has
// no leading dash, so it comes back as the only positional argument.
TEST(FlagSyntaxTest, HugeInputsDoNotFail) {
  FlagSet flags = testFlags();
  std::vector<std::string> args(10000, "-j");
  args.push_back(std::string(1 << 20, 'a'));
  auto positional = ParseFlags(flags, args);
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->size(), 1u);
}

}  // namespace
}  // namespace zembrant::command
