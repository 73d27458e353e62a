/*
 * Drives Pool through Submit, StopAndWait and the stats() counters, covering worker start, the
 * cap, the queue bound, retirement, shutdown and the reports written for throwing tasks. Gate
 * parks tasks inside workers so that counts can be read while nothing moves, and eventually()
 * polls for states that give no signal. The panic tests hand the pool one end of a socket pair and
 * read its reports from the other. Final counts are read after StopAndWait, which returns once the
 * queued tasks have run.
 */
#include "pkg/common/pool/pool.h"

#include "pkg/common/pool/elf_symbols.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zembrant::pool {

namespace {

// Not inlined, so the report's trace can name the throw site.
[[gnu::noinline]] void failingHostStep(int n) {
  // Both callers pass 1, so the throw is taken; its text is what the report must show after the
  // fixed prefix.
  if (n >= 0) throw std::runtime_error("connection table corrupted");
}

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds tasks until opened, and counts how many are inside at once.
class Gate {
 public:
  // Each arrival wakes AwaitInside, then sleeps with mu_ released so that other tasks can enter.
  // The predicate is tested before sleeping, so arrivals after Open pass straight through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    // Raised under the same lock as inside_, so even a brief overlap of tasks is counted.
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    cv_.notify_all();
  }
  // Opening is one-way: open_ is not reset, so tasks still waiting in the pool's queue will not
  // block when their turn comes.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` tasks are held at the gate at once.
  bool AwaitInside(int n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds, so a pool that starts too few workers fails the test instead of
    // hanging it. More than `n` also satisfies it; exact counts come from stats() or peak().
    return cv_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, peak_ = 0, passed_ = 0;
};

// Tests `pred` at least once, then about every millisecond, and returns false once `limit` has
// passed. `pred` runs on the calling thread while workers run, so what it reads must be atomic or
// locked.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PoolTest, StartsNoWorkerUntilTheFirstSubmit) {
  Pool pool(4, 10);
  EXPECT_EQ(pool.stats().workers, 0u);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  pool.StopAndWait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.stats().started, 1u);
  EXPECT_EQ(pool.stats().workers, 0u);
}

TEST(PoolTest, EachBusySubmitStartsAWorkerUpToTheCapThenQueues) {
  Gate gate;
  Pool pool(3, 100);
  // Three submits get a worker each and the other 20 - 3 = 17 wait in the queue. No task can
  // finish while the gate is shut, so these counts hold still.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.AwaitInside(3));
  Stats s = pool.stats();
  EXPECT_EQ(s.workers, 3u);
  EXPECT_EQ(s.started, 3u);
  EXPECT_EQ(s.queued, 17u);
  gate.Open();
  pool.StopAndWait();
  EXPECT_EQ(gate.passed(), 20);
  // A peak of 3 after all 20 have passed shows that the cap also held while the queue drained.
  EXPECT_EQ(gate.peak(), 3);
  EXPECT_EQ(pool.stats().started, 3u);
  EXPECT_EQ(pool.stats().peak_workers, 3u);
}

TEST(PoolTest, AllTasksUnderTheCapRunAtOnce) {
  Gate gate;
  Pool pool(50, 10);
  // The queue takes only 10, so this loop would block if the tasks were queued rather than each
  // given a worker.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  EXPECT_TRUE(gate.AwaitInside(50));
  EXPECT_EQ(pool.stats().queued, 0u);
  gate.Open();
  pool.StopAndWait();
  EXPECT_EQ(gate.passed(), 50);
}

TEST(PoolTest, AnIdleWorkerTakesTheNextTaskInsteadOfANewWorker) {
  Pool pool(4, 10);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  // Waiting for `ran` would not be enough: it rises before the worker is idle again, and a submit
  // in that gap could start a second worker.
  ASSERT_TRUE(eventually([&] { return pool.stats().idle == 1; }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.stats().started, 1u);
  pool.StopAndWait();
}

TEST(PoolTest, SubmitWaitsWhileTheQueueIsFull) {
  Gate gate;
  Pool pool(1, 2);
  // The first task occupies the only worker and the next two fill the queue, so a fourth submit
  // has to wait.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.AwaitInside(1));
  ASSERT_EQ(pool.stats().queued, 2u);

  std::atomic<bool> returned{false};
  std::thread submitter([&] {
    EXPECT_TRUE(pool.Submit([&] { gate.Pass(); }));
    returned = true;
  });
  // Time for the submit to return if it did not block; without it the check below could pass
  // merely because the thread had not started.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "submit returned while the queue was full";
  EXPECT_EQ(pool.stats().queued, 2u);
  // Must come before the join: the submitter is freed only when the worker finishes a task and
  // takes one from the queue.
  gate.Open();
  submitter.join();
  EXPECT_TRUE(returned);
  pool.StopAndWait();
  EXPECT_EQ(gate.passed(), 4);
}

TEST(PoolTest, IdleWorkersRetireOnePerCheckDownToNone) {
  // From the first retirement to the third is two checks, 300 ms; the test accepts 250 ms to allow
  // for late polling and scheduling.
  const auto interval = 150ms;
  Gate gate;
  Pool pool(3, 10, Options{.idle_check = interval});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.AwaitInside(3));
  gate.Open();

  std::vector<std::chrono::steady_clock::time_point> retirements;
  uint64_t seen = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (seen < 3 && std::chrono::steady_clock::now() < end) {
    uint64_t now = pool.stats().retired;
    // Two retirements seen in one poll get nearly the same time, which shrinks the measured gap
    // and so shows up as a failure below.
    for (; seen < now; ++seen) retirements.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(retirements.size(), 3u);
  EXPECT_EQ(pool.stats().workers, 0u);
  // Three retirements take at least two more checks after the first.
  EXPECT_GE(retirements[2] - retirements[0], 2 * interval - 50ms);

  // A pool whose workers all retired starts a new one on demand.
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  pool.StopAndWait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.stats().started, 4u);
}

TEST(PoolTest, StopAndWaitRunsEveryQueuedTaskThenRefusesMore) {
  Pool pool(2, 100);
  std::atomic<int> ran{0};
  // Sixty tasks of at least 1 ms on two workers need 30 ms or more, so the stop normally begins
  // with tasks still queued.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  pool.StopAndWait();
  EXPECT_EQ(ran, 60);
  EXPECT_EQ(pool.stats().workers, 0u);
  auto late = pool.Submit([&] { ++ran; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "pool is stopped");
  pool.StopAndWait();  // a second stop only returns
  EXPECT_EQ(ran, 60);
}

// Counts threads whose thread-local state has been released.
std::atomic<int> g_released{0};
// The destructor runs as its thread exits, after the task has returned. Its sleep widens the gap
// between the last task and the real end of the thread, so a stop that waits only for tasks is
// caught.
struct SlowThreadState {
  bool used = false;
  ~SlowThreadState() {
    if (!used) return;
    std::this_thread::sleep_for(20ms);
    ++g_released;
  }
};
thread_local SlowThreadState t_state;

TEST(PoolTest, StopAndWaitReturnsOnlyOnceEveryWorkerThreadHasEnded) {
  g_released = 0;
  Gate gate;
  {
    Pool pool(4, 10);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        t_state.used = true;
        gate.Pass();
      }));
    }
    // Four tasks held at once means four different threads have marked their state.
    ASSERT_TRUE(gate.AwaitInside(4));
    gate.Open();
    pool.StopAndWait();
    // Checked inside the block, before the pool's destructor runs, so the count shows what
    // StopAndWait alone waited for.
    EXPECT_EQ(g_released, 4) << "a worker was still ending when the pool said it was done";
  }
}

TEST(PoolTest, ManySubmittersNeverExceedTheCap) {
  std::atomic<int> running{0}, peak{0}, ran{0};
  Pool pool(8, 16);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
          int now = ++running;
          int was = peak.load();
          // Raises `peak` to at least `now`. A failed exchange reloads `was`, so the loop ends
          // once this or another task has stored a value that high.
          while (now > was && !peak.compare_exchange_weak(was, now)) {
          }
          --running;
          ++ran;
        }));
      }
    });
  }
  // Submitters finish first, since a submit after the stop is refused and would break the count of
  // 4 * 2000 = 8000.
  for (auto& s : submitters) s.join();
  pool.StopAndWait();
  EXPECT_EQ(ran, 8000);
  EXPECT_LE(peak, 8);
  EXPECT_LE(pool.stats().peak_workers, 8u);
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
    ssize_t n = recv(fds_[0], buf.data(), buf.size(), 0);
    // Only a failed read gives an empty string; with no report waiting, recv blocks.
    if (n < 0) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int fds_[2];
};

TEST_F(PanicTest, ThrowingTaskIsReportedInOneWriteAndTheWorkerGoesOn) {
  // A single worker runs the four tasks in order, which fixes the order of the reports. One thread
  // started and both `after` tasks run shows that it outlived both throws.
  Pool pool(1, 10, Options{.report_fd = fds_[1]});
  std::atomic<int> after{0};
  ASSERT_TRUE(pool.Submit([] { failingHostStep(1); }));
  ASSERT_TRUE(pool.Submit([&] { ++after; }));
  ASSERT_TRUE(pool.Submit([] { throw 42; }));
  ASSERT_TRUE(pool.Submit([&] { ++after; }));
  pool.StopAndWait();
  EXPECT_EQ(after, 2);
  EXPECT_EQ(pool.stats().failed, 2u);
  EXPECT_EQ(pool.stats().started, 1u);

  std::string first = ReadOneWrite();
  EXPECT_THAT(first, StartsWith("Worker exits from a panic: connection table corrupted\nStack trace: #0 0x"));
  EXPECT_THAT(first, HasSubstr("failingHostStep"));  // the throw site, not the catch
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(first.substr(first.size() - 2), "\n\n");  // the trace's last line, then the format's

  std::string second = ReadOneWrite();
  EXPECT_THAT(second, StartsWith("Worker exits from a panic: exception of type int\nStack trace: #0 0x"));
}

TEST_F(PanicTest, LibraryThrowsAreTracedFromInsideTheLibrary) {
  Pool pool(1, 10, Options{.report_fd = fds_[1]});
  ASSERT_TRUE(pool.Submit([] {
    std::vector<int> empty;
    (void)empty.at(3);
  }));
  pool.StopAndWait();
  std::string line = ReadOneWrite();
  EXPECT_THAT(line, StartsWith("Worker exits from a panic: vector::_M_range_check"));
  EXPECT_THAT(line, HasSubstr("libstdc++"));
}

// The hook runs at the throw, before it is known whether a handler exists, so a report must depend
// on the exception leaving the task.
TEST_F(PanicTest, ExceptionsCaughtInsideATaskAreNotReported) {
  Pool pool(1, 10, Options{.report_fd = fds_[1]});
  std::atomic<bool> caught{false};
  ASSERT_TRUE(pool.Submit([&] {
    try {
      failingHostStep(1);
    } catch (const std::exception&) {
      caught = true;
    }
  }));
  pool.StopAndWait();
  EXPECT_TRUE(caught);
  EXPECT_EQ(pool.stats().failed, 0u);
  char c;
  EXPECT_EQ(recv(fds_[0], &c, 1, MSG_DONTWAIT), -1);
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
