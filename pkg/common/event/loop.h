#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/base/running_clock.h"
#include "pkg/common/event/clock.h"

namespace zembrant::event {

// Something that waits for a descriptor: told which events it became ready for.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnReady(uint32_t events) = 0;
};

// One epoll loop, run by one thread that owns everything registered with it.
//
// Each turn first runs the callbacks posted from other threads, then
// handles every descriptor that is ready (asking epoll again while it
// reports a full batch, so nothing ready waits behind the batch size; the
// callbacks the events deferred run after each batch), then the timers that
// are due, then what they deferred. A timer that fell due while its
// descriptor had something to read therefore fires only after that read:
// after a pause of the whole process, what has arrived wins over the clock.
//
// Timers run on the loop's clock, the running clock unless another is
// given, so a stop of the whole process does not make them fall due: what
// they bound is a peer's time, not ours.
//
// Watch, Modify, Unwatch, the timers and Defer are for the owner thread
// only (asserted in debug builds once the loop runs); Post and Stop may be
// called from any thread. Timer and FdWatch are handles over the same
// calls that cancel what they hold when they go.
class Timer;

class Loop {
 public:
  using Clock = base::RunningClock;
  using Callback = std::move_only_function<void()>;
  using TimerId = uint64_t;
  // The most events one wait for readiness collects.
  static constexpr int kEventsPerBatch = 256;

  // `clock` outlives the loop.
  static base::Result<std::unique_ptr<Loop>> New(const LoopClock& clock = RunningLoopClock());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs turns on the calling thread, which becomes the owner, until Stop.
  void Run();
  // Ends Run after the current turn. Callbacks posted before still run.
  void Stop();
  // Runs `callback` on the loop's thread in its next turn.
  void Post(Callback callback);

  base::Status Watch(int fd, uint32_t events, Handler* handler);
  base::Status Modify(int fd, uint32_t events, Handler* handler);
  // Forgets `fd`; events already collected for it are still delivered, so
  // a handler must stay alive until the deferred callbacks run (see Defer)
  // and ignore events once it has let go of its descriptor.
  void Unwatch(int fd);

  TimerId AddTimer(Clock::time_point when, Callback callback);
  // Cancelling a timer that fired or was cancelled does nothing.
  void CancelTimer(TimerId id);
  // AddTimer, held by a handle that cancels it when it goes.
  [[nodiscard]] Timer Arm(Clock::time_point when, Callback callback);
  // Neither fired nor cancelled.
  bool TimerPending(TimerId id) const { return timers_.contains(id); }
  // The time on the loop's clock.
  Clock::time_point Now() const { return clock_.Now(); }
  // Runs `callback` once every event collected with the current one has
  // been delivered: after this batch of events, or at the end of the turn
  // when called from a timer or a posted callback.
  void Defer(Callback callback);

  bool InOwnerThread() const;

  // How late this turn ran its most overdue timer, measured once per turn:
  // a loop behind with its own work runs its timers late. Read from a
  // timer's callback it is at least that timer's own lateness. Owner only.
  Clock::duration Lag() const { return lag_; }

 private:
  Loop(int epoll_fd, int wake_fd, const LoopClock& clock);
  void assertOwner() const;
  base::Status control(int op, int fd, uint32_t events, Handler* handler);
  void dispatch(int count);
  void runPosted();
  void runTimers();
  void runDeferred(std::vector<Callback>& deferred);
  int nextTimeoutMs();

  struct Due {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Due& other) const {
      return when != other.when ? when > other.when : id > other.id;
    }
  };

  const int epoll_fd_;
  const int wake_fd_;
  const LoopClock& clock_;
  std::unique_ptr<char[]> events_;                  // epoll_event array

  std::mutex posted_mu_;
  std::vector<Callback> posted_;     // guarded by posted_mu_
  bool stop_ = false;                // guarded by posted_mu_
  std::atomic<bool> wake_pending_{false};

  std::atomic<pthread_t> owner_{};
  std::atomic<bool> has_owner_{false};
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::unordered_map<TimerId, Callback> timers_;
  TimerId next_timer_ = 1;
  std::vector<Callback> deferred_;     // from posted callbacks and timers: run at the end of the turn
  std::vector<Callback> after_batch_;  // from events: run once their batch is delivered
  bool dispatching_ = false;
  Clock::duration lag_{};
};

// A timer of a loop, cancelled when its handle is destroyed or given
// another. Owner thread only; goes before its loop. Cancelling from the
// timer's own callback does nothing.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)), id_(other.id_) {}
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      Cancel();
      loop_ = std::exchange(other.loop_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ~Timer() { Cancel(); }

  void Cancel() {
    if (loop_ != nullptr) loop_->CancelTimer(id_);
    loop_ = nullptr;
  }
  // Neither fired nor cancelled.
  bool Pending() const { return loop_ != nullptr && loop_->TimerPending(id_); }

 private:
  friend class Loop;
  Timer(Loop* loop, Loop::TimerId id) : loop_(loop), id_(id) {}

  Loop* loop_ = nullptr;
  Loop::TimerId id_ = 0;
};

// What a loop waits for on one descriptor, taken out of epoll when the
// handle is destroyed. Owner thread only; goes before its loop, and stops
// (Want(0) or Stop) before its descriptor is closed.
class FdWatch {
 public:
  FdWatch() = default;
  FdWatch(Loop& loop, int fd, Handler* handler) : loop_(&loop), fd_(fd), handler_(handler) {}
  FdWatch(FdWatch&& other) noexcept
      : loop_(std::exchange(other.loop_, nullptr)), fd_(other.fd_), handler_(other.handler_), events_(other.events_) {}
  FdWatch& operator=(FdWatch&& other) noexcept {
    if (this != &other) {
      Stop();
      loop_ = std::exchange(other.loop_, nullptr);
      fd_ = other.fd_;
      handler_ = other.handler_;
      events_ = other.events_;
    }
    return *this;
  }
  ~FdWatch() { Stop(); }

  // Waits for `events` from now on; 0 takes the descriptor out of epoll
  // altogether. On failure what was waited for stays.
  base::Status Want(uint32_t events);
  void Stop() { (void)Want(0); }
  uint32_t events() const { return events_; }

 private:
  Loop* loop_ = nullptr;
  int fd_ = -1;
  Handler* handler_ = nullptr;
  uint32_t events_ = 0;
};

// Loops with a thread each, made for one piece of work and stopped with it.
//
// With more than one loop, the cores the starting thread may run on are
// split among the loops and each loop's thread is held to its share: a
// loop that stays on its cores keeps its caches warm (a fan-out over eight
// loops costs several per cent less CPU held than free), and work a
// waiting caller hands to the loop of the core it is on (HereIndex) is
// woken and answered on that core: between threads of one core a wake-up
// is a switch, across cores an interrupt to another core and the cache
// lines that follow. When a loop cannot be held to its cores, none is, and
// the loops are taken in turn.
class LoopGroup {
 public:
  // Starts `count` loops (at least one) on `clock`, which outlives them.
  // Fails when not even one can run.
  static base::Result<std::unique_ptr<LoopGroup>> Start(size_t count, const LoopClock& clock = RunningLoopClock());
  // Stops every loop and waits for its thread.
  ~LoopGroup();

  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i]; }
  // The loops in turn, for spreading work.
  Loop& Next();
  // The index of the loop whose cores include the one the caller is on, or
  // of the next loop in turn when no loop is held to it.
  size_t HereIndex();

 private:
  LoopGroup() = default;
  void holdToCores();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<pthread_t> threads_;
  std::atomic<size_t> next_{0};
  std::vector<int> loop_of_core_;  // by core number, -1 for none; empty when not held
};

// The number of cores this process may run on (its affinity mask), at least 1.
size_t UsableCores();

}  // namespace zembrant::event
