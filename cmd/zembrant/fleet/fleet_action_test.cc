#include "cmd/zembrant/fleet/fleet_action.h"

#include <gtest/gtest.h>

namespace zembrant::fleet {
namespace {

TEST(WordListTest, SplitsAtEveryBlankAndKeepsEmptyWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"uptime"}, {"uptime"}},
      {{"ls", "-la", "/tmp"}, {"ls", "-la", "/tmp"}},
      {{"ls -la /tmp"}, {"ls", "-la", "/tmp"}},
      {{"echo  two"}, {"echo", "", "two"}},
      {{" leading"}, {"", "leading"}},
      {{"trailing "}, {"trailing", ""}},
      {{"a", ""}, {"a", ""}},
      {{""}, {""}},
      {{" "}, {"", ""}},
      {{"tab\tstays", "line\nbreak"}, {"tab\tstays", "line\nbreak"}},
      {{"echo 'a b'"}, {"echo", "'a", "b'"}},
      {{"sh", "-c", "echo \"x  y\""}, {"sh", "-c", "echo", "\"x", "", "y\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildWordList(c.args), c.words) << ::testing::PrintToString(c.args);
}

TEST(ServiceNameTest, JoinsArgumentsWithoutSplitting) {
  EXPECT_EQ(JoinServiceName({"nginx"}), "nginx");
  EXPECT_EQ(JoinServiceName({"nginx", "extra"}), "nginx extra");
  EXPECT_EQ(JoinServiceName({" a  b ", ""}), " a  b  ");
}

TEST(ServiceOperationTest, ChosenByTheCommandName) {
  EXPECT_EQ(ChooseServiceOperation("start"), ServiceOperation::kStart);
  EXPECT_EQ(ChooseServiceOperation("stop"), ServiceOperation::kStop);
  EXPECT_EQ(ChooseServiceOperation("restart"), ServiceOperation::kRestart);
  EXPECT_EQ(ChooseServiceOperation("status"), ServiceOperation::kStatus);
  EXPECT_EQ(ChooseServiceOperation("Status"), std::nullopt);
  EXPECT_EQ(ChooseServiceOperation("service"), std::nullopt);
}

TEST(StatusLineTest, FieldsGoBetweenQuotesUnescaped) {
  EXPECT_EQ(FormatStatusLine("loaded", "active", "running"),
            "Loadstate: \"loaded\", Activestate: \"active\", Substate: \"running\"");
  EXPECT_EQ(FormatStatusLine("", "", ""), "Loadstate: \"\", Activestate: \"\", Substate: \"\"");
  EXPECT_EQ(FormatStatusLine("a\"b", "%s", "x\ny"), "Loadstate: \"a\"b\", Activestate: \"%s\", Substate: \"x\ny\"");
}

}  // namespace
}  // namespace zembrant::fleet
