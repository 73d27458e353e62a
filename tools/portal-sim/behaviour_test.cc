/*
 * Checks the behaviour parser from text to fields: defaults, combined items, the action each word
 * selects, and texts that must be refused. Parsing needs no connection, so each case is one call
 * whose result is examined directly.
 */
#include "tools/portal-sim/behaviour.h"

#include <gtest/gtest.h>

namespace zembrant::portalsim {
namespace {

using namespace std::chrono_literals;
using A = Behaviour::Action;

TEST(BehaviourTest, ParsesItems) {
  auto b = Behaviour::Parse("");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->action, A::kAnswer);
  EXPECT_EQ(b->after, Behaviour::After::kCloseSend);

  // The message takes everything after its "=", including the comma, the space and the second "=",
  // so it has to be the last item.
  b = Behaviour::Parse("delay=9900ms,state=UNCHANGED,then=none,message=a, b=c");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->delay, 9900ms);
  EXPECT_EQ(b->state, 2);
  EXPECT_EQ(b->after, Behaviour::After::kNothing);
  EXPECT_EQ(b->message, "a, b=c");

  b = Behaviour::Parse("delay=2s,error=7:denied, really");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->delay, 2000ms);
  EXPECT_EQ(b->action, A::kError);
  EXPECT_EQ(b->error_code, 7u);
  EXPECT_EQ(b->error_text, "denied, really");

  // The last three entries expect kAnswer because tiny, drip and ctl modify the answer without
  // choosing another action.
  struct Case {
    const char* text;
    A action;
  } cases[] = {
      {"silent", A::kSilent},       {"hangup", A::kHangup},         {"reset", A::kReset},         {"closesend", A::kCloseSend},
      {"close", A::kClose},         {"kind=4", A::kKind},           {"invoke", A::kInvoke},
      {"stream0", A::kStreamZero},  {"otherstream", A::kOtherStream}, {"newinvoke", A::kNewInvoke}, {"shorterror=abc", A::kShortError},
      {"badutf8", A::kBadUtf8},     {"huge", A::kHuge},             {"garbage=300", A::kGarbage},
      {"tiny=10000", A::kAnswer},   {"drip=5ms", A::kAnswer},       {"ctl=3,answer", A::kAnswer},
  };
  for (const auto& c : cases) {
    auto parsed = Behaviour::Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->action, c.action) << c.text;
  }
  EXPECT_EQ(Behaviour::Parse("kind=4")->kind, 4);
  EXPECT_EQ(Behaviour::Parse("tiny=10000")->tiny_frames, 10000u);
  EXPECT_EQ(Behaviour::Parse("state=7")->state, 7);
}

TEST(BehaviourTest, RejectsBadItems) {
  // Several cases sit just past a limit: kind 64 where 63 is the highest, eight bytes for
  // shorterror where seven fit, and zero tiny frames. "delay=5" lacks a unit and "delay=ms" lacks
  // a number.
  for (const char* text : {"nope", "delay=5", "delay=ms", "error=x:y", "error=7", "kind=64",
                           "state=SOMETIMES", "then=later", "shorterror=12345678", "tiny=0",
                           "silent,,"}) {
    auto parsed = Behaviour::Parse(text);
    EXPECT_FALSE(parsed) << text;
  }
  EXPECT_EQ(Behaviour::Parse("delay=5").error().Text(), "invalid behaviour item \"delay=5\"");
}

}  // namespace
}  // namespace zembrant::portalsim
