#include "pkg/common/base/running_clock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "pkg/common/base/thread_start.h"

namespace zembrant::base {
namespace {

constexpr int64_t kBeatNs = 50'000'000;
// A beat this late means nothing of the process ran in between.
constexpr int64_t kGapNs = 1'000'000'000;
constexpr size_t kStackSize = StackSize(64 << 10, 1 << 20);

// Never freed: the heartbeat is detached and may still beat while the
// process exits.
struct State {
  std::atomic<int64_t> skew{0};       // tests only: added to boot time
  std::atomic<int64_t> last_beat{0};  // the boot time (with skew) of the last beat or claim
  std::atomic<int64_t> stopped{0};    // written before last_beat, read after it
  std::atomic<bool> beating{false};   // false without a heartbeat: nothing is claimed
  std::mutex mu;                      // serialises beats and claims
};

// Boot time goes on while the machine sleeps, so a sleep shows as a gap
// too (the steady clock stands still then, and hides it).
int64_t bootNs(const State& s) {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + s.skew.load(std::memory_order_relaxed);
}

// A beat at boot time `t`: what lies beyond the gap since the last one is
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

State& state() {
  static State* const s = [] {
    auto* fresh = new State();
    fresh->last_beat.store(bootNs(*fresh));
    return fresh;
  }();
  return *s;
}

void startHeartbeat(State* s) {
  {
    // The time since the clock was first read is no stop: beats start now.
    std::lock_guard lock(s->mu);
    s->last_beat.store(bootNs(*s), std::memory_order_release);
  }
  // The heartbeat takes no signal meant for the process.
  pthread_t thread;
  const ThreadOptions options{
      .stack_size = kStackSize, .block_signals = true, .detached = true, .name = "running-clock"};
  int rc = StartThread(&thread, options,
                       [](void* arg) -> void* {
                         auto* state = static_cast<State*>(arg);
                         const timespec beat{0, kBeatNs};
                         for (;;) {
                           observe(*state, bootNs(*state));
                           nanosleep(&beat, nullptr);
                         }
                         return nullptr;
                       },
                       s);
  // Without a heartbeat (no thread could be had) nothing is ever claimed.
  if (rc == 0) {
    s->beating.store(true);
    // A forked child has no heartbeat.
    static State* forked = s;
    pthread_atfork(nullptr, nullptr, [] { forked->beating.store(false); });
  }
}

}  // namespace

RunningClock::time_point RunningClock::now() noexcept {
  State& s = state();
  for (;;) {
    // In this order: a reading whose boot time comes after a claim it
    // has not seen finds the gap itself, so no stop is left uncounted, and
    // no stop is counted before the time it ended at.
    int64_t last = s.last_beat.load(std::memory_order_acquire);
    int64_t stopped = s.stopped.load(std::memory_order_acquire);
    int64_t t = bootNs(s);
    if (t - last > kGapNs && s.beating.load(std::memory_order_relaxed)) {
      observe(s, t);
      continue;
    }
    return time_point(std::chrono::nanoseconds(t - stopped));
  }
}

RunningClock::duration RunningClock::Stopped() noexcept {
  (void)now();  // claims a gap that ends here
  return std::chrono::nanoseconds(state().stopped.load(std::memory_order_acquire));
}

void RunningClock::StartHeartbeat() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { startHeartbeat(&state()); });
}

void RunningClock::SkipForTest(duration gap) noexcept {
  state().skew.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
}

}  // namespace zembrant::base
