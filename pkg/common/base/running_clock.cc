#include "pkg/common/base/running_clock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zembrant::base {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kBeatNs = 50'000'000;
// A beat this late means nothing of the process ran in between.
constexpr int64_t kGapNs = 1'000'000'000;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 1 << 20;
#else
constexpr size_t kStackSize = 64 << 10;
#endif

// Never freed: the heartbeat is detached and may still beat while the
// process exits.
struct State {
  std::atomic<int64_t> skew{0};       // tests only: added to steady time
  std::atomic<int64_t> last_beat{0};  // the steady time (with skew) of the last beat or claim
  std::atomic<int64_t> stopped{0};    // written before last_beat, read after it
  std::atomic<bool> beating{false};   // false without a heartbeat: nothing is claimed
  std::mutex mu;                      // serialises beats and claims
};

int64_t steadyNs(const State& s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count() +
         s.skew.load(std::memory_order_relaxed);
}

// A beat at steady time `t`: what lies beyond the gap since the last one is
// claimed as stopped, by the first thread to get here.
void observe(State& s, int64_t t) {
  std::lock_guard lock(s.mu);
  int64_t last = s.last_beat.load(std::memory_order_relaxed);
  if (t <= last) return;
  if (t - last > kGapNs) {
    s.stopped.store(s.stopped.load(std::memory_order_relaxed) + (t - last - kGapNs), std::memory_order_release);
  }
  s.last_beat.store(t, std::memory_order_release);
}

State* startHeartbeat() {
  auto* s = new State();
  s->last_beat.store(steadyNs(*s));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* state = static_cast<State*>(arg);
        const timespec beat{0, kBeatNs};
        for (;;) {
          nanosleep(&beat, nullptr);
          observe(*state, steadyNs(*state));
        }
        return nullptr;
      },
      s);
  pthread_attr_destroy(&attr);
  // Without a heartbeat (no thread could be had) this is the steady clock.
  if (rc == 0) {
    s->beating.store(true);
    // A forked child has no heartbeat.
    static State* forked = s;
    pthread_atfork(nullptr, nullptr, [] { forked->beating.store(false); });
  }
  return s;
}

State& state() {
  static State* const s = startHeartbeat();
  return *s;
}

}  // namespace

RunningClock::time_point RunningClock::now() noexcept {
  State& s = state();
  for (;;) {
    // In this order: a reading whose steady time comes after a claim it
    // has not seen finds the gap itself, so no stop is left uncounted, and
    // no stop is counted before the steady time it ended at.
    int64_t last = s.last_beat.load(std::memory_order_acquire);
    int64_t stopped = s.stopped.load(std::memory_order_acquire);
    int64_t t = steadyNs(s);
    if (t - last > kGapNs && s.beating.load(std::memory_order_relaxed)) {
      observe(s, t);
      continue;
    }
    return time_point(std::chrono::nanoseconds(t - stopped));
  }
}

RunningClock::duration RunningClock::Stopped() noexcept {
  State& s = state();
  std::lock_guard lock(s.mu);
  return std::chrono::nanoseconds(s.stopped.load(std::memory_order_relaxed));
}

void RunningClock::SkipForTest(duration gap) noexcept {
  state().skew.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
}

}  // namespace zembrant::base
