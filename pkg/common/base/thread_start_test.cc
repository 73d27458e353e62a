/*
 * Starts real threads with various options and has each one report what it finds about itself. The
 * look function runs on the new thread and fills a Seen that the test owns; run starts such a
 * thread, joins it and returns the findings. A detached thread cannot be joined, so that case
 * waits on an atomic flag instead.
 */
#include "pkg/common/base/thread_start.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

namespace zembrant::base {
namespace {

// What the new thread found about itself.
struct Seen {
  size_t stack_size = 0;
  bool sigterm_blocked = false;
  bool sigint_blocked = false;
  // Room for the 15 characters a Linux thread name may have, plus the terminating zero.
  char name[16] = {};
};

void* look(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen->stack_size);
    pthread_attr_destroy(&attr);
  }
  sigset_t mask;
  // With a null new set the call changes nothing and just reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  seen->sigterm_blocked = sigismember(&mask, SIGTERM) == 1;
  seen->sigint_blocked = sigismember(&mask, SIGINT) == 1;
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  return nullptr;
}

Seen run(const ThreadOptions& options) {
  Seen seen;
  pthread_t thread;
  EXPECT_EQ(StartThread(&thread, options, &look, &seen), 0);
  // The thread writes into the local seen, so it must be finished before seen is read or goes out
  // of scope.
  pthread_join(thread, nullptr);
  return seen;
}

TEST(StartThreadTest, GivesTheStackAskedFor) {
  Seen seen = run({.stack_size = 192 << 10});
  // A sanitizer may raise a small stack to its own least.
  if (kSanitizedBuild) {
    EXPECT_GE(seen.stack_size, size_t{192} << 10);
  } else {
    EXPECT_EQ(seen.stack_size, size_t{192} << 10);
  }
}

TEST(StartThreadTest, BlocksEverySignalOnlyWhenAsked) {
  Seen blocked = run({.block_signals = true});
  EXPECT_TRUE(blocked.sigterm_blocked);
  EXPECT_TRUE(blocked.sigint_blocked);
  // A new thread inherits its creator's mask, so this half relies on the test's own thread having
  // neither signal blocked.
  Seen open = run({});
  EXPECT_FALSE(open.sigterm_blocked);
  EXPECT_FALSE(open.sigint_blocked);
}

TEST(StartThreadTest, LeavesTheCallersMaskAsItWas) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  (void)run({.block_signals = true});
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Compared with the earlier mask rather than with a fixed value, so the test holds whatever mask
  // it was started under.
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

// The name is there before the thread's work begins.
TEST(StartThreadTest, NamesTheThread) {
  Seen seen = run({.name = "event-loop"});
  EXPECT_STREQ(seen.name, "event-loop");
  Seen detached;
  pthread_t thread;
  std::atomic<bool> done{false};
  struct Both {
    Seen* seen;
    std::atomic<bool>* done;
  } both{&detached, &done};
  ASSERT_EQ(StartThread(&thread, {.detached = true, .name = "running-clock"},
                        [](void* p) -> void* {
                          auto* b = static_cast<Both*>(p);
                          look(b->seen);
                          // Stored last: once the test sees true, the writes to the Seen are
                          // visible to it and the thread no longer uses the test's locals.
                          b->done->store(true);
                          return nullptr;
                        },
                        &both),
            0);
  while (!done.load()) sched_yield();
  EXPECT_STREQ(detached.name, "running-clock");
}

}  // namespace
}  // namespace zembrant::base
