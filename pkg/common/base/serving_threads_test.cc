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

constexpr size_t kStack = 256 * 1024;

TEST(ServingThreadsTest, JoinAllWaitsForEveryThreadToBeGone) {
  const int before = threadCount();
  std::atomic<int> done{0};
  {
    ServingThreads threads;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(threads.Start(kStack, [&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      }), 0);
    }
    threads.JoinAll();
    EXPECT_EQ(done, 20);
    EXPECT_EQ(threadCount(), before);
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
  EXPECT_EQ(threadCount(), before);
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
