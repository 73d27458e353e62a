#pragma once

#include <atomic>

#include "pkg/common/base/running_clock.h"

namespace zembrant::event {

// Where a loop reads the time: once per turn for its timers and its lag,
// and whenever its handlers ask (Loop::Now). The real one is the running
// clock; tests pass a ManualClock and advance it instead of sleeping.
class LoopClock {
 public:
  using Clock = base::RunningClock;
  virtual ~LoopClock() = default;
  virtual Clock::time_point Now() const = 0;
};

// The running clock. One for the process; never destroyed.
LoopClock& RunningLoopClock();

// A clock that moves only when told. Thread-safe. A loop sleeping until
// its next timer does not see the clock move: post anything to it after
// Advance to have it look again.
class ManualClock final : public LoopClock {
 public:
  explicit ManualClock(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1))
      : now_(start.time_since_epoch().count()) {}
  Clock::time_point Now() const override { return Clock::time_point(Clock::duration(now_.load())); }
  void Advance(Clock::duration by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<Clock::rep> now_;
};

}  // namespace zembrant::event
