#include "pkg/common/base/serving_threads.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zembrant::base {
namespace {

using namespace std::chrono_literals;

// The threads of this process, joined ones no longer among them.
int threadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A joined thread leaves /proc/self/task a moment after its join returns,
// once the kernel has reaped it: waits up to two seconds for `count`.
int threadCountOnceReaped(int count) {
  int now = threadCount();
  for (int i = 0; i < 2000 && now != count; ++i) {
    std::this_thread::sleep_for(1ms);
    now = threadCount();
  }
  return now;
}

constexpr size_t kStack = 256 * 1024;

std::atomic<int> cleaned_up{0};

// Thread-local state whose clean-up takes a while, as OpenSSL's does.
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(20ms);
    ++cleaned_up;
  }
};

TEST(ServingThreadsTest, JoinAllWaitsForEveryThreadsCleanUp) {
  const int before = threadCount();
  cleaned_up = 0;
  {
    ServingThreads threads;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(threads.Start(kStack, [] {
        thread_local SlowThreadState state;
        (void)state;
      }), 0);
    }
    threads.JoinAll();
    // Not one thread is still in its thread-exit clean-up.
    EXPECT_EQ(cleaned_up, 20);
    EXPECT_EQ(threadCountOnceReaped(before), before);
  }
}

TEST(ServingThreadsTest, JoinEndedLeavesRunningThreadsAlone) {
  const int before = threadCount();
  ServingThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> quick_done{false};
  ASSERT_EQ(threads.Start(kStack, [released] { released.wait(); }), 0);
  ASSERT_EQ(threads.Start(kStack, [&] { quick_done = true; }), 0);
  while (!quick_done) std::this_thread::sleep_for(1ms);
  // The quick thread has ended or is about to; it is joined, the waiting one is not.
  for (int i = 0; i < 1000 && threadCount() != before + 1; ++i) {
    threads.JoinEnded();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threadCount(), before + 1);
  release.set_value();
  threads.JoinAll();
  EXPECT_EQ(threadCountOnceReaped(before), before);
}

TEST(ServingThreadsTest, TheDestructorWaitsForWorkStillRunning) {
  std::atomic<bool> finished{false};
  {
    ServingThreads threads;
    ASSERT_EQ(threads.Start(kStack, [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }), 0);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zembrant::base
