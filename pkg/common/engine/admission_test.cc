#include "pkg/common/engine/admission.h"

#include <gtest/gtest.h>

namespace zembrant::engine {
namespace {

using namespace std::chrono_literals;

// However long the network takes, dials start up to the connections
// allowed over all loops; only a loop's own lag and a short budget hold
// them back.
TEST(AdmissionTest, DialsStartUpToTheConnectionsAllowedOverAllLoops) {
  std::atomic<size_t> open_all{0};
  Admission one(open_all, 1000), two(open_all, 1000);
  // Each loop keeps up: its lag is looked at as often as it needs.
  auto start = [](Admission& a, int dials) {
    for (int i = 0; i < dials; ++i) {
      if (i % Admission::kStartsPerPulse == 0) a.NoteLag(0ms);
      ASSERT_TRUE(a.TryStart(false)) << i;
    }
  };
  start(one, 600);
  start(two, 400);
  one.NoteLag(0ms);
  two.NoteLag(0ms);
  EXPECT_FALSE(one.TryStart(false));  // the limit is reached
  EXPECT_FALSE(two.TryStart(false));
  two.HandshakeEnded();
  EXPECT_FALSE(one.TryStart(false));  // still open
  two.Closed();
  EXPECT_FALSE(one.TryStart(true));  // readers wait for budget
  EXPECT_TRUE(one.TryStart(false));  // the other loop's connection closed
  EXPECT_EQ(open_all.load(), 1000u);
  one.StartFailed();  // no descriptor after all
  EXPECT_EQ(open_all.load(), 999u);
  EXPECT_EQ(one.open(), 600u);
  EXPECT_EQ(two.open(), 399u);
}

// A loop that keeps up still starts no more than a pulse's worth of dials
// before it looks at its lag again: a burst of a thousand dials on a busy
// core would otherwise all wait for it together.
TEST(AdmissionTest, DialsStartAPulsesWorthAtATimeUntilTheLoopLooksAtItsLagAgain) {
  std::atomic<size_t> open_all{0};
  Admission a(open_all, 1000);
  size_t started = 0;
  while (started < 1000 && a.TryStart(false)) ++started;
  EXPECT_EQ(started, Admission::kStartsPerPulse);
  // Handshakes that end make no room: the count is of dials started.
  a.HandshakeEnded();
  a.Closed();
  EXPECT_FALSE(a.TryStart(false));
  a.NoteLag(1ms);
  while (started < 1000 && a.TryStart(false)) ++started;
  EXPECT_EQ(started, 2 * Admission::kStartsPerPulse);
  EXPECT_EQ(open_all.load(), 2 * Admission::kStartsPerPulse - 1);
}

TEST(AdmissionTest, ALoopBehindRunsOnlyAFewHandshakesUntilItCatchesUp) {
  std::atomic<size_t> open_all{0};
  Admission a(open_all, 1000);
  a.NoteLag(Admission::kBehind);  // on the edge: keeping up
  EXPECT_FALSE(a.Behind());
  a.NoteLag(Admission::kBehind + 1ms);
  EXPECT_TRUE(a.Behind());
  size_t started = 0;
  while (started < 1000 && a.TryStart(false)) ++started;
  EXPECT_EQ(started, Admission::kHandshakesWhileBehind);
  // Handshakes that end make room for others, still a few at a time.
  a.HandshakeEnded();
  EXPECT_TRUE(a.TryStart(false));
  EXPECT_FALSE(a.TryStart(false));
  // Once a turn runs its timers on time again, everything may start.
  a.NoteLag(2ms);
  EXPECT_TRUE(a.TryStart(false));
  EXPECT_EQ(a.open(), Admission::kHandshakesWhileBehind + 2);
  EXPECT_EQ(a.handshaking(), Admission::kHandshakesWhileBehind + 1);
}

}  // namespace
}  // namespace zembrant::engine
