#include "pkg/common/cryptoutil/admission.h"

#include <gtest/gtest.h>

namespace zembrant::cryptoutil {
namespace {

using namespace std::chrono_literals;

// However long the network takes, dials start up to the loop's share of
// connections; only the loop's own lag and a short budget hold them back.
TEST(AdmissionTest, DialsStartUpToTheShareOfConnections) {
  Admission a(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.MayStart(false)) << i;
    a.Started();
  }
  EXPECT_FALSE(a.MayStart(false));  // the share is full
  a.HandshakeEnded();
  EXPECT_FALSE(a.MayStart(false));  // still open
  a.Closed();
  EXPECT_TRUE(a.MayStart(false));
  EXPECT_FALSE(a.MayStart(true));  // readers wait for budget
}

TEST(AdmissionTest, ALoopBehindRunsOnlyAFewHandshakesUntilItCatchesUp) {
  Admission a(1000);
  a.NoteLag(Admission::kBehind);  // on the edge: keeping up
  EXPECT_FALSE(a.Behind());
  a.NoteLag(Admission::kBehind + 1ms);
  EXPECT_TRUE(a.Behind());
  size_t started = 0;
  while (a.MayStart(false) && started < 1000) {
    a.Started();
    ++started;
  }
  EXPECT_EQ(started, Admission::kHandshakesWhileBehind);
  // Handshakes that end make room for others, still a few at a time.
  a.HandshakeEnded();
  EXPECT_TRUE(a.MayStart(false));
  a.Started();
  EXPECT_FALSE(a.MayStart(false));
  // Once a turn runs its timers on time again, everything may start.
  a.NoteLag(2ms);
  EXPECT_TRUE(a.MayStart(false));
  EXPECT_EQ(a.open(), Admission::kHandshakesWhileBehind + 1);
  EXPECT_EQ(a.handshaking(), Admission::kHandshakesWhileBehind);
}

}  // namespace
}  // namespace zembrant::cryptoutil
