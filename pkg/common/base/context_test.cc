/*
 * Checks how a context fires, by cancel, by deadline and from a second thread, and which reason
 * survives when both happen. Short real timeouts drive the timing.
 */
#include "pkg/common/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zembrant::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelGivesCanceledAndRunsCallbacksOnce) {
  auto ctx = Context::WithCancel();
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Err().has_value());
  std::atomic<int> calls = 0;
  ctx->AddCancelCallback([&] { ++calls; });
  ctx->Cancel();
  // The second cancel finds a reason already set and returns before reaching the callbacks, which
  // keeps the count at 1.
  ctx->Cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->Text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // A callback added afterwards runs at once.
  ctx->AddCancelCallback([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineFiresAndKeepsItsReasonAfterCancel) {
  auto ctx = Context::WithTimeout(20ms);
  EXPECT_FALSE(ctx->Done());
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  ctx->Cancel();
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  // The 10 s deadline only bounds the wait; the cancel after about 10 ms comes first and supplies
  // the reason.
  auto ctx = Context::WithTimeout(10s);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  ctx->Wait();
  t.join();
  EXPECT_EQ(ctx->Err()->Text(), "context canceled");
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto ctx = Context::WithCancel({{"k", "v"}});
  bool ran = false;
  uint64_t id = ctx->AddCancelCallback([&] { ran = true; });
  ctx->RemoveCancelCallback(id);
  ctx->Cancel();
  EXPECT_FALSE(ran);
  EXPECT_EQ(ctx->metadata().at("k"), "v");
}

}  // namespace
}  // namespace zembrant::base
