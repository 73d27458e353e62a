/*
 * Runs epoll loops and groups of them, one thread per loop. Other threads hand work over through a
 * locked list and an eventfd; the loop's thread takes that list, waits in epoll, delivers events
 * to their handlers, then fires due timers, with deferred callbacks run in between. Timers live in
 * two structures: a heap orders them and a map holds the callbacks, and an id absent from the map
 * is dead. LoopGroup starts the threads, spreads the cores over them and stops them together.
 */
#include "pkg/common/event/loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "pkg/common/base/thread_start.h"
#include "pkg/common/event/core_groups.h"

namespace zembrant::event {
namespace {

// Loop threads run only short callbacks; sanitizers need more room.
constexpr size_t kStackSize = base::StackSize(1 << 20, 4 << 20);

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

epoll_event* asEvents(char* p) { return reinterpret_cast<epoll_event*>(p); }

}  // namespace

base::Result<std::unique_ptr<Loop>> Loop::New(const LoopClock& clock) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Fail(errnoText("epoll_create1", errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(ep);
    return base::Fail(errnoText("eventfd", err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int err = errno;
    ::close(wake);
    ::close(ep);
    return base::Fail(errnoText("epoll_ctl", err));
  }
  return std::unique_ptr<Loop>(new Loop(ep, wake, clock));
}

Loop::Loop(int epoll_fd, int wake_fd, const LoopClock& clock)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd), clock_(clock), events_(new char[sizeof(epoll_event) * kEventsPerBatch]) {}

Loop::~Loop() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

// The acquire load pairs with the release store in Run, so a thread that sees has_owner_ set also
// sees the owner stored before it.
bool Loop::InOwnerThread() const {
  return has_owner_.load(std::memory_order_acquire) && pthread_equal(owner_.load(), pthread_self());
}

// Before the loop runs, its maker may register what the loop will own.
void Loop::assertOwner() const { assert(!has_owner_.load(std::memory_order_relaxed) || InOwnerThread()); }

void Loop::Post(Callback callback) {
  // The wake-up goes out under the lock: the callback cannot run before the
  // lock is let go, so nothing it ends (this loop, once its work is done)
  // can be gone while the poster still writes to the loop's descriptor.
  std::lock_guard lock(posted_mu_);
  posted_.push_back(std::move(callback));
  // The first post since the flag was cleared writes to the eventfd; later ones find it set and
  // save the system call.
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
}

void Loop::Stop() {
  {
    std::lock_guard lock(posted_mu_);
    stop_ = true;
  }
  // The empty post wakes a loop asleep in epoll_wait, which then finds stop_ set.
  Post([] {});
}

base::Status Loop::control(int op, int fd, uint32_t events, Handler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return base::Fail(errnoText("epoll_ctl", errno));
  return base::Ok();
}

base::Status Loop::Watch(int fd, uint32_t events, Handler* handler) {
  assertOwner();
  return control(EPOLL_CTL_ADD, fd, events, handler);
}

base::Status Loop::Modify(int fd, uint32_t events, Handler* handler) {
  assertOwner();
  return control(EPOLL_CTL_MOD, fd, events, handler);
}

void Loop::Unwatch(int fd) {
  assertOwner();
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

Loop::TimerId Loop::AddTimer(Clock::time_point when, Callback callback) {
  assertOwner();
  TimerId id = next_timer_++;
  timers_.emplace(id, std::move(callback));
  // The heap entry holds no callback. CancelTimer erases just the map entry, and the stale heap
  // entry is dropped when it reaches the top.
  due_.push(Due{when, id});
  return id;
}

void Loop::CancelTimer(TimerId id) {
  assertOwner();
  timers_.erase(id);
}

Timer Loop::Arm(Clock::time_point when, Callback callback) { return Timer(this, AddTimer(when, std::move(callback))); }

void Loop::Defer(Callback callback) {
  assertOwner();
  (dispatching_ ? after_batch_ : deferred_).push_back(std::move(callback));
}

base::Status FdWatch::Want(uint32_t events) {
  if (loop_ == nullptr || events == events_) return base::Ok();
  if (events == 0) {
    loop_->Unwatch(fd_);
  } else {
    // epoll refuses to modify a descriptor it does not hold, so going from no events to some is an
    // add. events_ changes after success, which keeps it equal to what epoll has.
    base::Status done = events_ == 0 ? loop_->Watch(fd_, events, handler_) : loop_->Modify(fd_, events, handler_);
    if (!done) return done;
  }
  events_ = events;
  return base::Ok();
}

int Loop::nextTimeoutMs() {
  while (!due_.empty() && !timers_.contains(due_.top().id)) due_.pop();
  if (due_.empty()) return -1;
  auto left = due_.top().when - clock_.Now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin until
  // the timer is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamped to an hour before the narrowing to int. Waking early is harmless, as the turn finds
  // nothing due and computes the wait again.
  return ms > 3'600'000 ? 3'600'000 : int(ms);
}

void Loop::dispatch(int count) {
  epoll_event* events = asEvents(events_.get());
  dispatching_ = true;
  for (int i = 0; i < count; ++i) {
    auto* handler = static_cast<Handler*>(events[i].data.ptr);
    if (handler == nullptr) {
      uint64_t value;
      // Epoll reports the eventfd for as long as its counter is nonzero, so it is read down to
      // zero; being non-blocking, the read then fails and ends the loop.
      while (::read(wake_fd_, &value, sizeof value) > 0) {
      }
      continue;
    }
    handler->OnReady(events[i].events);
  }
  dispatching_ = false;
}

void Loop::runPosted() {
  std::vector<Callback> batch;
  {
    std::lock_guard lock(posted_mu_);
    // Taken out whole, so the callbacks run without the lock and may call Post themselves.
    batch.swap(posted_);
  }
  // Cleared before running, so a post made now wakes the next turn.
  wake_pending_.store(false, std::memory_order_release);
  for (Callback& callback : batch) callback();
}

void Loop::runTimers() {
  // Read once for the whole pass: a timer that a callback adds for a later time than this waits
  // for another turn, even if it falls due meanwhile.
  const Clock::time_point now = clock_.Now();
  while (!due_.empty() && !timers_.contains(due_.top().id)) due_.pop();
  // The heap's top is the most overdue.
  lag_ = !due_.empty() && due_.top().when <= now ? now - due_.top().when : Clock::duration::zero();
  while (!due_.empty() && due_.top().when <= now) {
    TimerId id = due_.top().id;
    due_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    // Moved out and erased before the call, since the callback may add timers and rehash the map,
    // and cancelling its own id must find nothing.
    Callback callback = std::move(it->second);
    timers_.erase(it);
    callback();
  }
}

void Loop::runDeferred(std::vector<Callback>& deferred) {
  while (!deferred.empty()) {
    std::vector<Callback> batch;
    // Swapped out because a callback may defer more, and growing the vector under the iteration
    // would invalidate it. What they add to the same list runs in the next round.
    batch.swap(deferred);
    for (Callback& callback : batch) callback();
  }
}

void Loop::Run() {
  owner_.store(pthread_self());
  has_owner_.store(true, std::memory_order_release);
  epoll_event* events = asEvents(events_.get());
  for (;;) {
    runPosted();
    bool has_posted;
    {
      // A post landing between the swap in runPosted and the clearing of wake_pending_ writes no
      // wake-up. This second look finds it and makes the wait below a poll.
      std::lock_guard lock(posted_mu_);
      if (stop_ && posted_.empty()) break;
      has_posted = !posted_.empty();
    }
    // Deferred callbacks of posted ones run this turn, without waiting.
    int timeout = has_posted || !deferred_.empty() ? 0 : nextTimeoutMs();
    int n = epoll_wait(epoll_fd_, events, kEventsPerBatch, timeout);
    // An interrupted wait leaves n at -1, which skips dispatch and still runs the timers.
    if (n < 0 && errno != EINTR) break;
    // What the events defer runs once their batch is delivered, before the
    // next: a turn of a busy loop can take tens of milliseconds, and a
    // connection's next step (its request, once the handshake is done)
    // should not wait for all of it.
    if (n > 0) dispatch(n);
    runDeferred(after_batch_);
    // Everything ready goes before the timers, however much there is.
    while (n == kEventsPerBatch) {
      n = epoll_wait(epoll_fd_, events, kEventsPerBatch, 0);
      if (n > 0) dispatch(n);
      runDeferred(after_batch_);
    }
    runTimers();
    runDeferred(deferred_);
  }
  has_owner_.store(false, std::memory_order_release);
}

base::Result<std::unique_ptr<LoopGroup>> LoopGroup::Start(size_t count, const LoopClock& clock) {
  std::unique_ptr<LoopGroup> group(new LoopGroup());
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto loop = Loop::New(clock);
    if (!loop) {
      // Failing on a later loop is not an error: the group goes on with those already running, so
      // size() may be less than count.
      if (group->loops_.empty()) return base::Fail(loop.error());
      break;
    }
    pthread_t thread;
    Loop* raw = loop->get();
    int rc = base::StartThread(
        &thread, {.stack_size = kStackSize, .name = "event-loop"},
        [](void* arg) -> void* {
          static_cast<Loop*>(arg)->Run();
          return nullptr;
        },
        raw);
    if (rc != 0) {
      if (group->loops_.empty()) return base::Fail(errnoText("cannot start an event loop thread", rc));
      break;
    }
    // Both lists grow together once the thread runs, so index i means the same loop in each.
    group->loops_.push_back(std::move(*loop));
    group->threads_.push_back(thread);
  }
  group->holdToCores();
  return group;
}

void LoopGroup::holdToCores() {
  if (loops_.size() < 2) return;
  std::vector<std::vector<int>> split = SplitCores(AllowedCores(), loops_.size());
  if (split.empty()) return;
  cpu_set_t all;
  CPU_ZERO(&all);
  for (size_t i = 0; i < split.size(); ++i) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : split[i]) {
      CPU_SET(core, &set);
      CPU_SET(core, &all);
    }
    if (pthread_setaffinity_np(threads_[i], sizeof set, &set) != 0) {
      // Let every loop run anywhere again rather than hold only some.
      for (size_t j = 0; j < i; ++j) (void)pthread_setaffinity_np(threads_[j], sizeof all, &all);
      return;
    }
  }
  // Filled after every thread is held, so a failure above leaves the table empty and HereIndex
  // takes turns. Cores 2, 5 and 7 over three loops give {-1, -1, 0, -1, -1, 1, -1, 2}.
  for (size_t i = 0; i < split.size(); ++i) {
    for (int core : split[i]) {
      if (static_cast<size_t>(core) >= loop_of_core_.size()) loop_of_core_.resize(static_cast<size_t>(core) + 1, -1);
      loop_of_core_[static_cast<size_t>(core)] = static_cast<int>(i);
    }
  }
}

size_t LoopGroup::HereIndex() {
  // Just a hint, as the caller may be moved to another core right after; any index returned is
  // still a valid loop.
  int core = sched_getcpu();
  if (core >= 0 && static_cast<size_t>(core) < loop_of_core_.size()) {
    if (int i = loop_of_core_[static_cast<size_t>(core)]; i >= 0) return static_cast<size_t>(i);
  }
  return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
}


LoopGroup::~LoopGroup() {
  // All are told to stop before any is joined, so they wind down side by side. The loops
  // themselves are freed after this body, when no thread uses them.
  for (auto& loop : loops_) loop->Stop();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

Loop& LoopGroup::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

// An unreadable mask gives an empty list, hence the floor of 1.
size_t UsableCores() { return std::max<size_t>(AllowedCores().size(), 1); }

}  // namespace zembrant::event
