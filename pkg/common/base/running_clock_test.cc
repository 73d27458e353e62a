#include "pkg/common/base/running_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zembrant::base {
namespace {

using namespace std::chrono_literals;

static_assert(std::chrono::is_clock_v<RunningClock>);

// Before the heartbeat starts the clock is boot time: a gap is no stop.
// (A fresh process: in this one another test may have started it.)
TEST(RunningClockDeathTest, WithoutTheHeartbeatAGapIsNotClaimed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto before = RunningClock::now();
        RunningClock::SkipForTest(10s);
        bool claimed = RunningClock::Stopped() != RunningClock::duration::zero();
        bool jumped = RunningClock::now() - before >= 10s;
        std::_Exit(!claimed && jumped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunningClockTest, WithoutAGapItRunsWithTheSteadyClockAndClaimsNothing) {
  RunningClock::StartHeartbeat();
  const auto stopped = RunningClock::Stopped();
  const auto steady_start = std::chrono::steady_clock::now();
  const auto start = RunningClock::now();
  auto previous = start;
  while (std::chrono::steady_clock::now() - steady_start < 300ms) {
    auto now = RunningClock::now();
    ASSERT_GE(now, previous);
    previous = now;
    std::this_thread::sleep_for(1ms);
  }
  const auto end = RunningClock::now();
  const auto steady_end = std::chrono::steady_clock::now();
  EXPECT_EQ(RunningClock::Stopped(), stopped);
  EXPECT_GE(end - start, 300ms);
  EXPECT_LE(end - start, steady_end - steady_start);
}

// Whoever runs first after a stop claims it, once: the readers racing for
// it see one claim, and none of them sees the clock go back or count the
// stop beyond the second the clock allows.
TEST(RunningClockTest, AGapIsClaimedOnceByExactlyOneOfTheReadersRacingForIt) {
  constexpr auto kGap = 10s;
  constexpr int kReaders = 8;
  RunningClock::StartHeartbeat();
  const auto stopped = RunningClock::Stopped();
  const auto before = RunningClock::now();

  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::vector<RunningClock::time_point> seen(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ++ready;
      while (!go.load()) {
      }
      seen[i] = RunningClock::now();
    });
  }
  while (ready.load() < kReaders) std::this_thread::yield();
  RunningClock::SkipForTest(kGap);
  go = true;
  for (auto& reader : readers) reader.join();
  const auto after = RunningClock::now();

  // The gap less the second that counts, plus the time since the last
  // beat; two claims would be twice that.
  const auto claimed = RunningClock::Stopped() - stopped;
  EXPECT_GE(claimed, kGap - 1s);
  EXPECT_LT(claimed, kGap - 1s + 3s);
  for (const auto& t : seen) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_LT(after - before, kGap - 1s);
}

}  // namespace
}  // namespace zembrant::base
