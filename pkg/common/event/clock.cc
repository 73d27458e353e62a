/*
 * Provides the process-wide loop clock: one stateless reader of the running clock, handed out by
 * reference.
 */
#include "pkg/common/event/clock.h"

namespace zembrant::event {
namespace {

class Running final : public LoopClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace

LoopClock& RunningLoopClock() {
  static Running* const clock = new Running();
  return *clock;
}

}  // namespace zembrant::event
