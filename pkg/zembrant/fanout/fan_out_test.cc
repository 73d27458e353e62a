#include "pkg/zembrant/fanout/fan_out.h"

#include <algorithm>
#include <stdexcept>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/common/event/loop.h"
#include "tests/support/files.h"

namespace zembrant::fanout {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<cloud::Instance> hostsNamed(const std::vector<std::string>& names) {
  std::vector<cloud::Instance> hosts;
  for (const std::string& name : names) {
    cloud::Instance instance;
    instance.Name = name;
    instance.PublicAddress = "127.0.0.1";
    hosts.push_back(instance);
  }
  return hosts;
}

std::vector<cloud::Instance> numberedHosts(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back("host-" + std::to_string(i));
  return hostsNamed(names);
}

// Admits every host until `halt_after` have been admitted, then halts.
class CountingGate final : public Gate {
 public:
  explicit CountingGate(size_t halt_after = SIZE_MAX, bool opens = true) : halt_after_(halt_after), opens_(opens) {}
  bool Open() override {
    opened_ = true;
    return opens_;
  }
  bool Halted() const override { return halted_.load() || admitted_.load() >= halt_after_; }
  // Halts it from any thread.
  void Halt() { halted_.store(true); }
  bool Admit() override {
    std::lock_guard lock(mu_);
    if (Halted()) return false;
    admitted_.fetch_add(1);
    return true;
  }
  bool opened() const { return opened_; }

 private:
  const size_t halt_after_;
  const bool opens_;
  bool opened_ = false;
  std::mutex mu_;
  std::atomic<size_t> admitted_{0};
  std::atomic<bool> halted_{false};
};

// When each host's task ran, and how many ran at once at most.
class TaskLog {
 public:
  struct Span {
    std::string host;
    Clock::time_point start;
    Clock::time_point end;
  };

  HostTask Task(std::chrono::milliseconds busy) {
    return [this, busy](cloud::Instance instance) { return run(this, busy, std::move(instance)); };
  }

  size_t most() const { return most_.load(); }
  std::vector<Span> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  // Busy on its thread for a while (the tests start each task on a thread
  // of its own).
  static pool::Task run(TaskLog* log, std::chrono::milliseconds busy, cloud::Instance instance) {
    Span span{instance.Name, Clock::now(), {}};
    size_t now = log->in_flight_.fetch_add(1) + 1;
    size_t most = log->most_.load();
    while (now > most && !log->most_.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(busy);
    log->in_flight_.fetch_sub(1);
    span.end = Clock::now();
    std::lock_guard lock(log->mu_);
    log->spans_.push_back(span);
    co_return;
  }

  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> most_{0};
  std::mutex mu_;
  std::vector<Span> spans_;
};

// Starts each task on a thread of its own, joined when it goes.
class ThreadPerTask {
 public:
  ~ThreadPerTask() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  const pool::Executor& start() const { return start_; }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  pool::Executor start_ = [this](std::move_only_function<void()> step) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(step));
  };
};

TEST(FanOutPlanTest, TheWindowIsTheParallelBoundWithinAWave) {
  struct Case {
    size_t parallel;
    std::optional<size_t> wave;
    size_t window;
  };
  const Case cases[] = {
      {kMostHostsAtOnce, std::nullopt, kMostHostsAtOnce},
      {10, std::nullopt, 10},
      {10, 3, 3},
      {3, 10, 3},
      {10, 0, 1},
      {0, std::nullopt, 1},
      {5000, std::nullopt, kMostHostsAtOnce},
  };
  for (const Case& c : cases) {
    Plan plan{.parallel = c.parallel, .wave = c.wave};
    EXPECT_EQ(plan.Window(), c.window) << c.parallel << " " << c.wave.value_or(SIZE_MAX);
  }
}

TEST(FanOutLibraryTest, NoMoreHostsThanTheWindowAreInFlightAndEveryHostRuns) {
  ThreadPerTask starter;
  TaskLog log;
  CountingGate gate;
  FanOut(numberedHosts(20), Plan{.parallel = 3}, gate, log.Task(std::chrono::milliseconds(30)), starter.start(), log::Entry());
  EXPECT_EQ(log.most(), 3u);
  EXPECT_EQ(log.spans().size(), 20u);
}

TEST(FanOutLibraryTest, WavesTakeHostsByNameAndNeverOverlapAndKeepTheirPause) {
  ThreadPerTask starter;
  TaskLog log;
  CountingGate gate;
  const auto pause = std::chrono::milliseconds(80);
  FanOut(hostsNamed({"f", "b", "g", "a", "e", "c", "d"}), Plan{.parallel = 10, .wave = 3, .wave_wait = pause}, gate,
         log.Task(std::chrono::milliseconds(20)), starter.start(), log::Entry());

  std::vector<TaskLog::Span> spans = log.spans();
  ASSERT_EQ(spans.size(), 7u);
  const std::vector<std::vector<std::string>> waves = {{"a", "b", "c"}, {"d", "e", "f"}, {"g"}};
  std::vector<Clock::time_point> first_start(waves.size(), Clock::time_point::max());
  std::vector<Clock::time_point> last_end(waves.size(), Clock::time_point::min());
  for (const TaskLog::Span& span : spans) {
    size_t w = 0;
    while (w < waves.size() && std::find(waves[w].begin(), waves[w].end(), span.host) == waves[w].end()) ++w;
    ASSERT_LT(w, waves.size()) << span.host;
    first_start[w] = std::min(first_start[w], span.start);
    last_end[w] = std::max(last_end[w], span.end);
  }
  for (size_t w = 1; w < waves.size(); ++w) {
    EXPECT_GE(first_start[w] - last_end[w - 1], pause) << "wave " << w;
  }
}

TEST(FanOutLibraryTest, AHaltedGateStopsFurtherHostsAndTheQueuedOnesAreLeftAlone) {
  ThreadPerTask starter;
  TaskLog log;
  CountingGate gate(/*halt_after=*/4);
  FanOut(numberedHosts(50), Plan{.parallel = 2}, gate, log.Task(std::chrono::milliseconds(5)), starter.start(), log::Entry());
  EXPECT_EQ(log.spans().size(), 4u);
}

TEST(FanOutLibraryTest, AGateHaltedDuringThePauseBetweenWavesEndsTheRunThere) {
  ThreadPerTask starter;
  TaskLog log;
  CountingGate gate;
  std::thread halter([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Halt();
  });
  const auto start = Clock::now();
  FanOut(numberedHosts(6), Plan{.parallel = 2, .wave = 2, .wave_wait = std::chrono::hours(1)}, gate,
         log.Task(std::chrono::milliseconds(1)), starter.start(), log::Entry());
  const auto took = Clock::now() - start;
  halter.join();
  EXPECT_EQ(log.spans().size(), 2u);
  EXPECT_LT(took, std::chrono::minutes(1));  // the hour's pause was not waited out
}

TEST(FanOutLibraryTest, AGateThatDoesNotOpenRunsNoHost) {
  ThreadPerTask starter;
  TaskLog log;
  CountingGate gate(SIZE_MAX, /*opens=*/false);
  FanOut(numberedHosts(5), Plan{}, gate, log.Task(std::chrono::milliseconds(1)), starter.start(), log::Entry());
  EXPECT_TRUE(gate.opened());
  EXPECT_TRUE(log.spans().empty());
}

// One host's task throws on the thread that carries every task (as one
// loop carries many): that task is reported on standard output and ends;
// the others on the thread all run.
pool::Task throwsForOneHost(std::atomic<int>* ran, cloud::Instance instance) {
  if (instance.Name == "host-3") throw std::runtime_error("host table corrupted");
  ran->fetch_add(1);
  co_return;
}

TEST(FanOutLibraryTest, AFaultOfOneHostsTaskLeavesTheOthersOnItsThreadAlone) {
  auto one_thread = event::LoopGroup::Start(1);
  ASSERT_TRUE(one_thread.has_value());
  event::Loop& loop = (*one_thread)->at(0);
  std::atomic<int> ran{0};
  CountingGate gate;
  testsupport::TempDir dir("fan_out_test");
  const std::string report = dir.path() + "/stdout";
  fflush(stdout);
  int saved = dup(1);
  int file = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 1);
  close(file);
  FanOut(numberedHosts(10), Plan{.parallel = 4}, gate,
         [&ran](cloud::Instance instance) { return throwsForOneHost(&ran, std::move(instance)); },
         [&loop](std::move_only_function<void()> step) { loop.Post(std::move(step)); }, log::Entry());
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(ran.load(), 9);
  std::string written = testsupport::ReadFile(report);
  EXPECT_EQ(written.rfind("Worker exits from a panic: host table corrupted\nStack trace: #0 0x", 0), 0u) << written;
  EXPECT_NE(written.find("throwsForOneHost"), std::string::npos) << written;
}

}  // namespace
}  // namespace zembrant::fanout
