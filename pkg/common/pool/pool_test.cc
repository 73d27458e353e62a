#include "pkg/common/pool/pool.h"

#include "pkg/common/pool/elf_symbols.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/pool/task.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zembrant::pool {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Not inlined, so that the report's trace can name the throw site.
[[gnu::noinline]] void failingHostStep(int n) {
  // Both callers pass 1, so the throw is taken; its text is what the report must show after the
  // fixed prefix.
  if (n >= 0) throw std::runtime_error("connection table corrupted");
}
[[gnu::noinline]] void failingCountStep(int n) {
  if (n >= 0) throw 42;
}

// A limit for waits that only end when the code under test works; reaching
// it is a failure, never a measure.
constexpr auto kPatience = 20s;

// Runs each step it is handed on a thread of its own, joined when it goes:
// a task's step may then block (in a Gate) without holding up the others.
class ThreadStarter {
 public:
  ThreadStarter() = default;
  ThreadStarter(const ThreadStarter&) = delete;
  ThreadStarter& operator=(const ThreadStarter&) = delete;
  ~ThreadStarter() { JoinAll(); }

  Executor executor() {
    return [this](std::move_only_function<void()> step) { Spawn(std::move(step)); };
  }
  void Spawn(std::move_only_function<void()> step) {
    std::lock_guard lock(mu_);
    ++calls_;
    threads_.emplace_back(std::move(step));
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Joins every thread started so far, and those they start meanwhile.
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  int calls_ = 0;                     // guarded by mu_
};

// One event loop on a thread of its own: a thread that runs the steps it
// is handed, in order, as the fan-out's loops do.
class OneLoop {
 public:
  explicit OneLoop(std::unique_ptr<event::LoopGroup> group)
      : group_(std::move(group)),
        executor_([loop = &group_->at(0)](std::move_only_function<void()> step) { loop->Post(std::move(step)); }) {}
  void Run(std::move_only_function<void()> step) { executor_(std::move(step)); }
  const Executor& executor() const { return executor_; }

 private:
  std::unique_ptr<event::LoopGroup> group_;
  Executor executor_;
};

std::unique_ptr<OneLoop> startLoop() {
  base::Result<std::unique_ptr<event::LoopGroup>> group = event::LoopGroup::Start(1);
  if (!group.has_value()) {
    ADD_FAILURE() << group.error().Text();
    return nullptr;
  }
  return std::make_unique<OneLoop>(std::move(group.value()));
}

// The id of the thread a loop runs its steps on.
std::thread::id threadOf(OneLoop& serial) {
  std::promise<std::thread::id> id;
  auto future = id.get_future();
  serial.Run([&] { id.set_value(std::this_thread::get_id()); });
  return future.get();
}

// Holds the threads of tasks until opened, and counts how many are inside at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return inside_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
};

// Tasks that wait here are suspended (they hold no thread) until the test
// releases them one by one: `co_await parking.Wait(id)` goes on with the id.
class Parking {
 public:
  auto Wait(int id) {
    return Completion<int>([this, id](std::move_only_function<void(int)> done) { park(id, std::move(done)); });
  }
  // Waits until exactly `n` tasks are parked.
  bool AwaitParked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return parked_.size() == n; });
  }
  std::vector<int> ids() {
    std::lock_guard lock(mu_);
    std::vector<int> ids;
    for (const auto& [id, done] : parked_) ids.push_back(id);
    return ids;
  }
  // The task goes on, on the calling thread.
  void Release(int id) {
    std::move_only_function<void(int)> done;
    {
      std::lock_guard lock(mu_);
      auto it = parked_.find(id);
      ASSERT_NE(it, parked_.end()) << id;
      done = std::move(it->second);
      parked_.erase(it);
    }
    done(id);
  }

 private:
  void park(int id, std::move_only_function<void(int)> done) {
    std::lock_guard lock(mu_);
    parked_.emplace(id, std::move(done));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::move_only_function<void(int)>> parked_;  // guarded by mu_
};

// What tasks did: the order they started in, how many were between their
// start and their end at once, how many ended.
class Journal {
 public:
  void Started(int id) {
    std::lock_guard lock(mu_);
    starts_.push_back(id);
    peak_ = std::max(peak_, ++inside_);
  }
  void Ended() {
    std::lock_guard lock(mu_);
    --inside_;
    ++ended_;
    cv_.notify_all();
  }
  bool AwaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ended_ >= n; });
  }
  std::vector<int> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> starts_;
  int inside_ = 0, peak_ = 0, ended_ = 0;
};

std::vector<int> upTo(int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(i);
  return ids;
}

// Counts its own end; as a task's parameter it ends with the task's frame.
// Slow to end, so that a pool that freed a place before the frame would be
// caught returning from its stop too early.
class FrameMark {
 public:
  explicit FrameMark(std::atomic<int>* gone) : gone_(gone) {}
  FrameMark(FrameMark&& other) noexcept : gone_(std::exchange(other.gone_, nullptr)) {}
  FrameMark& operator=(FrameMark&&) = delete;
  ~FrameMark() {
    if (gone_ == nullptr) return;
    std::this_thread::sleep_for(5ms);
    ++*gone_;
  }

 private:
  std::atomic<int>* gone_;
};

Task parkedTask(int id, Journal* journal, Parking* parking) {
  journal->Started(id);
  co_await parking->Wait(id);
  journal->Ended();
}

Task instantTask(int id, Journal* journal) {
  journal->Started(id);
  journal->Ended();
  co_return;
}

Task gatedTask([[maybe_unused]] FrameMark mark, std::atomic<int>* ran, Gate* gate) {
  if (gate != nullptr) gate->Pass();
  ++*ran;
  co_return;
}

TEST(PoolTest, NoTaskStartsBeforeTheFirstSubmitAndEachStartsAtOnceUpToTheCap) {
  ThreadStarter starter;
  Journal journal;
  Parking parking;
  Pool pool(50, 10, starter.executor());
  EXPECT_EQ(starter.calls(), 0);
  EXPECT_EQ(pool.stats().started, 0u);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit(parkedTask(i, &journal, &parking)));
    // Handed to the starter before Submit returned.
    EXPECT_EQ(starter.calls(), i + 1);
  }
  ASSERT_TRUE(parking.AwaitParked(50));
  Stats s = pool.stats();
  EXPECT_EQ(s.running, 50u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.started, 50u);
  for (int id : parking.ids()) parking.Release(id);
  pool.StopAndWait();
  EXPECT_EQ(journal.ended(), 50);
  EXPECT_EQ(pool.stats().running, 0u);
  EXPECT_EQ(pool.stats().peak_running, 50u);
}

TEST(PoolTest, SuspendedTasksHoldTheirPlacesAndQueuedOnesStartInSubmissionOrder) {
  auto starter = startLoop();
  ASSERT_TRUE(starter);
  Journal journal;
  Parking parking;
  Pool pool(3, 100, starter->executor());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit(parkedTask(i, &journal, &parking)));
  ASSERT_TRUE(parking.AwaitParked(3));
  EXPECT_THAT(parking.ids(), ElementsAre(0, 1, 2));
  Stats s = pool.stats();
  EXPECT_EQ(s.running, 3u);
  EXPECT_EQ(s.queued, 7u);
  EXPECT_EQ(s.started, 3u);

  // Whichever task ends, the place goes to the first one queued: release
  // the latest parked each time.
  for (int left = 10; left > 0; --left) {
    std::vector<int> ids = parking.ids();
    ASSERT_FALSE(ids.empty());
    parking.Release(ids.back());
    ASSERT_TRUE(parking.AwaitParked(std::min(left - 1, 3)));
    EXPECT_LE(pool.stats().running, 3u);
  }
  pool.StopAndWait();
  EXPECT_EQ(journal.starts(), upTo(10));
  EXPECT_EQ(journal.peak(), 3);
  EXPECT_EQ(pool.stats().peak_running, 3u);
  EXPECT_EQ(pool.stats().started, 10u);
}

TEST(PoolTest, SubmitBlocksWhileTheQueueIsFullAndReturnsOnceItHasRoom) {
  auto starter = startLoop();
  ASSERT_TRUE(starter);
  Journal journal;
  Parking parking;
  Pool pool(1, 2, starter->executor());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(parkedTask(i, &journal, &parking)));
  ASSERT_TRUE(parking.AwaitParked(1));
  ASSERT_EQ(pool.stats().queued, 2u);

  std::atomic<bool> returned{false};
  std::thread submitter([&] {
    EXPECT_TRUE(pool.Submit(parkedTask(3, &journal, &parking)));
    returned = true;
  });
  // Nothing can give the queue room while task 0 is parked: a Submit that
  // returned meanwhile overfilled it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "Submit returned while the queue was full";
  EXPECT_EQ(pool.stats().queued, 2u);

  parking.Release(0);
  submitter.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(parking.AwaitParked(1));
  EXPECT_THAT(parking.ids(), ElementsAre(1));
  EXPECT_EQ(pool.stats().queued, 2u);
  for (int id = 1; id < 4; ++id) {
    ASSERT_TRUE(parking.AwaitParked(1));
    parking.Release(id);
  }
  pool.StopAndWait();
  EXPECT_EQ(journal.starts(), upTo(4));
}

// The place a Submit found full may be freed, and every other task ended,
// before that Submit queues its task; the task must still start (and in
// its turn). Tasks that end at once make that likely on every Submit.
TEST(PoolTest, ATaskQueuedAfterWaitingForRoomStartsEvenIfEveryTaskEndedMeanwhile) {
  constexpr int kTasks = 2000;
  auto starter = startLoop();
  ASSERT_TRUE(starter);
  Journal journal;
  auto pool = std::make_unique<Pool>(1, 1, starter->executor());
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool->Submit(instantTask(i, &journal)));
  if (!journal.AwaitEnded(kTasks)) {
    Stats s = pool->stats();
    ADD_FAILURE() << "tasks left behind: " << journal.ended() << " of " << kTasks << " ended, running " << s.running
                  << ", queued " << s.queued;
    // Its stop would never return; it still points at the starter, which
    // must then live on too.
    (void)pool.release();
    (void)starter.release();
    return;
  }
  pool->StopAndWait();
  EXPECT_EQ(journal.starts(), upTo(kTasks));
  EXPECT_EQ(pool->stats().peak_running, 1u);
}

TEST(PoolTest, StopAndWaitRunsEveryQueuedTaskReturnsOnceTheLastFrameIsGoneThenRefusesMore) {
  ThreadStarter starter;
  Gate gate;
  std::atomic<int> ran{0}, frames_gone{0};
  Pool pool(2, 10000, starter.executor());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(pool.Submit(gatedTask(FrameMark(&frames_gone), &ran, &gate)));
  ASSERT_TRUE(gate.AwaitInside(2));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.StopAndWait();
    stopped = true;
  });
  // Submit until the stop refuses: every task accepted before it must run too.
  int accepted = 0;
  for (;;) {
    auto status = pool.Submit(gatedTask(FrameMark(&frames_gone), &ran, &gate));
    if (!status) {
      EXPECT_EQ(status.error().Text(), "pool is stopped");
      break;
    }
    ++accepted;
    std::this_thread::yield();
  }
  EXPECT_FALSE(stopped) << "the stop returned while two tasks were still held";
  EXPECT_EQ(ran, 0);
  gate.Open();
  stopper.join();
  const int total = 60 + accepted;
  EXPECT_EQ(ran, total);
  // The refused task's frame went too, without running.
  EXPECT_EQ(frames_gone, total + 1);
  Stats s = pool.stats();
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.started, static_cast<uint64_t>(total));

  // A later Submit is refused, drops its task unrun, and a second stop only returns.
  auto late = pool.Submit(gatedTask(FrameMark(&frames_gone), &ran, nullptr));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "pool is stopped");
  EXPECT_EQ(frames_gone, total + 2);
  pool.StopAndWait();
  EXPECT_EQ(ran, total);
  EXPECT_EQ(pool.stats().started, static_cast<uint64_t>(total));
}

// Counts the tasks between their start and their end; each hops onto
// another thread in between, so that it holds its place while suspended.
struct Census {
  std::atomic<int> inside{0}, peak{0}, ended{0};
};

Task hoppingTask(Census* census, const Executor* hop) {
  int now = ++census->inside;
  int was = census->peak.load();
  while (now > was && !census->peak.compare_exchange_weak(was, now)) {
  }
  co_await On(*hop);
  --census->inside;
  ++census->ended;
}

TEST(PoolTest, ManySubmittersNeverExceedTheCap) {
  constexpr int kSubmitters = 4, kEach = 500;
  auto starter = startLoop();
  auto hop = startLoop();
  ASSERT_TRUE(starter && hop);
  Census census;
  Pool pool(8, 16, starter->executor());
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pool.Submit(hoppingTask(&census, &hop->executor())));
    });
  }
  for (auto& s : submitters) s.join();
  pool.StopAndWait();
  EXPECT_EQ(census.ended, kSubmitters * kEach);
  EXPECT_LE(census.peak, 8);
  EXPECT_LE(pool.stats().peak_running, 8u);
  EXPECT_EQ(pool.stats().started, static_cast<uint64_t>(kSubmitters * kEach));
}

// Where a task's steps ran.
struct Trail {
  std::mutex mu;
  std::vector<std::string> steps;
  std::thread::id before, after;
  int value = 0;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

Task completionTask(Trail* trail, Parking* parking, bool done_at_once) {
  trail->before = std::this_thread::get_id();
  if (done_at_once) {
    trail->value =
        co_await Completion<int>([](std::move_only_function<void(int)> done) { done(7); });
  } else {
    trail->value = co_await parking->Wait(7);
  }
  trail->after = std::this_thread::get_id();
  trail->Add("ended");
}

TEST(TaskTest, CompletionGoesOnWithTheValueOnTheThreadThatCalledDone) {
  for (bool done_at_once : {true, false}) {
    SCOPED_TRACE(done_at_once ? "done within start" : "done later from another thread");
    Trail trail;
    Parking parking;
    // Runs the first step inside Submit, so that whether the task went on
    // without suspending shows when Submit returns.
    Pool pool(1, 1, [](std::move_only_function<void()> step) { step(); });
    ASSERT_TRUE(pool.Submit(completionTask(&trail, &parking, done_at_once)));
    EXPECT_EQ(trail.before, std::this_thread::get_id());
    std::thread::id resumer = std::this_thread::get_id();
    if (done_at_once) {
      EXPECT_EQ(pool.stats().running, 0u) << "the task suspended though its value was there";
    } else {
      EXPECT_EQ(pool.stats().running, 1u);
      EXPECT_TRUE(trail.steps.empty());
      ASSERT_TRUE(parking.AwaitParked(1));
      std::thread completer([&] { parking.Release(7); });
      resumer = completer.get_id();
      completer.join();
    }
    pool.StopAndWait();
    EXPECT_EQ(trail.value, 7);
    EXPECT_EQ(trail.after, resumer);
    EXPECT_THAT(trail.steps, ElementsAre("ended"));
  }
}

// done may come from another thread while the task is still suspending.
Task racingCompletionTask(int id, std::atomic<int>* sum, ThreadStarter* threads) {
  int value = co_await Completion<int>([threads, id](std::move_only_function<void(int)> done) {
    threads->Spawn([id, done = std::move(done)]() mutable { done(id); });
  });
  *sum += value;
}

TEST(TaskTest, CompletionDoneFromAnotherThreadAtOnceResumesTheTaskOnce) {
  ThreadStarter threads;
  auto starter = startLoop();
  ASSERT_TRUE(starter);
  std::atomic<int> sum{0};
  {
    Pool pool(16, 1000, starter->executor());
    for (int i = 1; i <= 300; ++i) ASSERT_TRUE(pool.Submit(racingCompletionTask(i, &sum, &threads)));
    pool.StopAndWait();
    EXPECT_EQ(pool.stats().started, 300u);
  }
  threads.JoinAll();
  EXPECT_EQ(sum, 300 * 301 / 2);
}

Task hopTask(Trail* trail, const Executor* executor) {
  trail->before = std::this_thread::get_id();
  co_await On(*executor);
  trail->after = std::this_thread::get_id();
}

TEST(TaskTest, OnMovesTheNextStepsOntoTheExecutorAndAnEmptyOneStaysPut) {
  auto serial = startLoop();
  ASSERT_TRUE(serial);
  const std::thread::id serial_id = threadOf(*serial);
  const Executor none;
  for (const Executor* executor : {&serial->executor(), &none}) {
    SCOPED_TRACE(*executor ? "another loop" : "an empty executor");
    ThreadStarter starter;
    Trail trail;
    {
      Pool pool(1, 1, starter.executor());
      ASSERT_TRUE(pool.Submit(hopTask(&trail, executor)));
      pool.StopAndWait();
    }
    starter.JoinAll();
    EXPECT_NE(trail.before, std::this_thread::get_id());
    if (*executor) {
      EXPECT_EQ(trail.after, serial_id);
    } else {
      EXPECT_EQ(trail.after, trail.before);
    }
  }
}

Task innerTask([[maybe_unused]] FrameMark mark, Trail* trail, const Executor* hop) {
  trail->Add("inner starts");
  co_await On(*hop);
  trail->Add("inner ends");
}

Task outerTask(Trail* trail, const Executor* hop, std::atomic<int>* inner_frames) {
  trail->Add("outer starts");
  co_await innerTask(FrameMark(inner_frames), trail, hop);
  // Goes on where the inner task ended, its frame gone.
  trail->after = std::this_thread::get_id();
  trail->Add("outer goes on, inner frames gone: " + std::to_string(inner_frames->load()));
}

TEST(TaskTest, AnAwaitedTaskRunsAsAStepAndTheAwaitingTaskGoesOnWhereItEnded) {
  auto hop = startLoop();
  ASSERT_TRUE(hop);
  const std::thread::id hop_id = threadOf(*hop);
  ThreadStarter starter;
  Trail trail;
  std::atomic<int> inner_frames{0};
  Pool pool(1, 1, starter.executor());
  ASSERT_TRUE(pool.Submit(outerTask(&trail, &hop->executor(), &inner_frames)));
  pool.StopAndWait();
  EXPECT_THAT(trail.steps,
              ElementsAre("outer starts", "inner starts", "inner ends", "outer goes on, inner frames gone: 1"));
  EXPECT_EQ(trail.after, hop_id);
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // One write arrives as one message on a sequenced-packet socket.
  std::string ReadOneWrite() {
    std::string buf(1 << 16, '\0');
    ssize_t n = recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  bool NothingMoreWritten() {
    char c;
    return recv(fds_[0], &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
  }
  int fds_[2];
};

// What a failing task can reach: a place to park, a thread to hop onto,
// and where it records the threads it ran on.
struct FaultEnv {
  Parking parking;
  std::unique_ptr<OneLoop> serial;
  std::thread::id before, after;
};

Task faultInFirstStep(FaultEnv*) {
  failingHostStep(1);
  co_return;
}
Task intThrownInFirstStep(FaultEnv*) {
  failingCountStep(1);
  co_return;
}
Task libraryFault(FaultEnv*) {
  std::vector<int> empty;
  (void)empty.at(3);
  co_return;
}
Task faultAfterCompletion(FaultEnv* env) {
  env->before = std::this_thread::get_id();
  co_await env->parking.Wait(0);
  env->after = std::this_thread::get_id();
  failingHostStep(1);
}
Task faultAfterHop(FaultEnv* env) {
  env->before = std::this_thread::get_id();
  co_await On(env->serial->executor());
  env->after = std::this_thread::get_id();
  failingHostStep(1);
}
Task awaitsFaultInFirstStep(FaultEnv* env) { co_await faultInFirstStep(env); }
Task awaitsFaultAfterHop(FaultEnv* env) { co_await faultAfterHop(env); }

struct FaultCase {
  const char* name;
  Task (*make)(FaultEnv*);
  bool parks;  // the test releases it from a thread of its own
  bool moves;  // it fails on another thread than it started on
  const char* prefix;
  const char* site;  // found in the trace
};

constexpr char kCorrupted[] = "Worker exits from a panic: connection table corrupted\nStack trace: #0 0x";

const FaultCase kFaultCases[] = {
    {"in the first step", faultInFirstStep, false, false, kCorrupted, "failingHostStep"},
    {"throw 42", intThrownInFirstStep, false, false,
     "Worker exits from a panic: exception of type int\nStack trace: #0 0x", "failingCountStep"},
    {"thrown by the library", libraryFault, false, false, "Worker exits from a panic: vector::_M_range_check",
     "libstdc++"},
    {"after a completion from another thread", faultAfterCompletion, true, true, kCorrupted, "failingHostStep"},
    {"after a hop onto another loop", faultAfterHop, false, true, kCorrupted, "failingHostStep"},
    {"in an awaited task", awaitsFaultInFirstStep, false, false, kCorrupted, "failingHostStep"},
    {"in an awaited task after a hop", awaitsFaultAfterHop, false, true, kCorrupted, "failingHostStep"},
};

Task followingTask(std::atomic<int>* ran) {
  ++*ran;
  co_return;
}

TEST_F(PanicTest, AFaultIsReportedOnceInOneWriteWithItsThrowSiteAndTheOtherTasksGoOn) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    env.serial = startLoop();
    ASSERT_TRUE(env.serial);
    ThreadStarter starter;
    std::atomic<int> after{0};
    {
      Pool pool(1, 10, starter.executor(), Options{.report_fd = fds_[1]});
      ASSERT_TRUE(pool.Submit(c.make(&env)));
      ASSERT_TRUE(pool.Submit(followingTask(&after)));
      if (c.parks) {
        ASSERT_TRUE(env.parking.AwaitParked(1));
        std::thread([&] { env.parking.Release(0); }).join();
      }
      pool.StopAndWait();
      EXPECT_EQ(after, 1);
      EXPECT_EQ(pool.stats().failed, 1u);
      EXPECT_EQ(pool.stats().started, 2u);
    }
    starter.JoinAll();
    if (c.moves) {
      EXPECT_NE(env.before, env.after);
    }

    std::string report = ReadOneWrite();
    EXPECT_THAT(report, StartsWith(c.prefix));
    EXPECT_THAT(report, HasSubstr("\nStack trace: #0 0x"));
    EXPECT_THAT(report, HasSubstr(c.site));  // the throw site, not where it was caught
    EXPECT_THAT(report, EndsWith("\n\n"));   // the trace's last line, then the format's
    EXPECT_TRUE(NothingMoreWritten());
  }
}

Task catchesItsFaults(FaultEnv* env, std::atomic<int>* caught) {
  try {
    failingHostStep(1);
  } catch (const std::runtime_error&) {
    ++*caught;
  }
  try {
    co_await faultAfterHop(env);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == "connection table corrupted") ++*caught;
  }
}

TEST_F(PanicTest, FaultsCaughtInsideATaskAreNotReported) {
  FaultEnv env;
  env.serial = startLoop();
  ASSERT_TRUE(env.serial);
  ThreadStarter starter;
  std::atomic<int> caught{0};
  {
    Pool pool(1, 10, starter.executor(), Options{.report_fd = fds_[1]});
    ASSERT_TRUE(pool.Submit(catchesItsFaults(&env, &caught)));
    pool.StopAndWait();
    EXPECT_EQ(pool.stats().failed, 0u);
  }
  starter.JoinAll();
  EXPECT_EQ(caught, 2);
  EXPECT_TRUE(NothingMoreWritten());
}

TEST(ElfSymbolsTest, FilesWithoutASymbolTableNameNothing) {
  char junk[] = "/tmp/pool_test_junk_XXXXXX";
  int fd = mkstemp(junk);
  ASSERT_GE(fd, 0);
  // The literal is split because E is a hex digit and would be read as part of \x7f. The 12 bytes
  // carry the ELF magic but are too few for a full header.
  ASSERT_EQ(write(fd, "\x7f" "ELF\x02garbage", 12), 12);
  close(fd);
  ElfSymbol symbol;
  for (const char* path : {"/nonexistent/binary", "/dev/null", static_cast<const char*>(junk)}) {
    EXPECT_FALSE(LookupElfSymbol(path, 0x1000, symbol)) << path;
  }
  unlink(junk);
}

}  // namespace
}  // namespace zembrant::pool
