#include "pkg/common/event/loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/event/core_groups.h"

namespace zembrant::event {
namespace {

using namespace std::chrono_literals;

TEST(LoopTest, PostsFromOtherThreadsRunOnTheLoopInOrder) {
  auto group = LoopGroup::Start(2).value();
  ASSERT_EQ(group->size(), 2u);
  for (size_t i = 0; i < group->size(); ++i) {
    Loop& loop = group->at(i);
    std::promise<std::vector<int>> done;
    auto seen = std::make_shared<std::vector<int>>();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&loop, seen, t] {
        for (int k = 0; k < 100; ++k) loop.Post([seen, t, k, &loop] {
            EXPECT_TRUE(loop.InOwnerThread());
            seen->push_back(t * 1000 + k);
          });
      });
    }
    for (auto& p : posters) p.join();
    loop.Post([&] { done.set_value(*seen); });
    std::vector<int> got = done.get_future().get();
    ASSERT_EQ(got.size(), 400u);
    // Each poster's callbacks keep their order.
    std::vector<int> last(4, -1);
    for (int v : got) {
      EXPECT_GT(v % 1000, last[size_t(v / 1000)]);
      last[size_t(v / 1000)] = v % 1000;
    }
  }
}

TEST(LoopTest, ACallbackPostedFromACallbackRunsAfterIt) {
  auto group = LoopGroup::Start(1).value();
  Loop& loop = group->at(0);
  std::vector<std::string> order;  // written on the loop only
  std::promise<void> done;
  loop.Post([&] {
    order.push_back("first starts");
    loop.Post([&] {
      order.push_back("posted from it");
      done.set_value();
    });
    order.push_back("first ends");
  });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"first starts", "first ends", "posted from it"}));
}

// What was posted before the group goes still runs, also while the loop is
// busy when the group's end begins.
TEST(LoopTest, AGroupThatGoesRunsWhatWasPostedBefore) {
  auto group = LoopGroup::Start(1).value();
  Loop& loop = group->at(0);
  std::promise<void> inside;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::vector<int> order;  // written on the loop only, read after its end
  loop.Post([&inside, opened] {
    inside.set_value();
    opened.wait();
  });
  for (int i = 0; i < 50; ++i) loop.Post([&order, i] { order.push_back(i); });
  inside.get_future().wait();
  // Opened once the group's end has most likely begun, with 50 callbacks waiting.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    open.set_value();
  });
  group.reset();
  opener.join();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(LoopTest, TimersFireInOrderAndCancelledOnesNever) {
  ManualClock clock;
  auto group = LoopGroup::Start(1, clock).value();
  Loop& loop = group->Next();
  std::promise<std::string> done;
  auto order = std::make_shared<std::string>();
  loop.Post([&, order] {
    auto now = loop.Now();
    loop.AddTimer(now + 30ms, [order] { *order += "b"; });
    loop.AddTimer(now + 10ms, [order] { *order += "a"; });
    auto never = loop.AddTimer(now + 20ms, [order] { *order += "x"; });
    loop.CancelTimer(never);
    loop.AddTimer(now + 50ms, [&, order] { done.set_value(*order); });
    clock.Advance(50ms);
  });
  EXPECT_EQ(done.get_future().get(), "ab");
}

// A timer not yet due does not fire, however long the loop waits on the
// real clock; it fires once its own clock gets there.
TEST(LoopTest, TimersFollowTheLoopsClock) {
  ManualClock clock;
  auto group = LoopGroup::Start(1, clock).value();
  Loop& loop = group->Next();
  std::atomic<bool> fired{false};
  std::promise<void> armed;
  loop.Post([&] {
    loop.AddTimer(loop.Now() + 10s, [&] { fired = true; });
    armed.set_value();
  });
  armed.get_future().wait();
  clock.Advance(9s);
  std::promise<bool> before;
  loop.Post([&] { before.set_value(fired.load()); });
  EXPECT_FALSE(before.get_future().get());
  clock.Advance(1s);
  std::promise<bool> after;
  loop.Post([&] { loop.Defer([&] { after.set_value(fired.load()); }); });
  EXPECT_TRUE(after.get_future().get());
}

// The lag is how late the turn ran its most overdue timer.
TEST(LoopTest, LagIsTheLatenessOfTheMostOverdueTimer) {
  ManualClock clock;
  auto group = LoopGroup::Start(1, clock).value();
  Loop& loop = group->Next();
  std::promise<std::pair<Loop::Clock::duration, Loop::Clock::duration>> seen;
  loop.Post([&] {
    auto now = loop.Now();
    auto first = std::make_shared<Loop::Clock::duration>();
    loop.AddTimer(now + 10ms, [&, first] { *first = loop.Lag(); });
    loop.AddTimer(now + 40ms, [&, first] {
      // The next turn has no overdue timer.
      loop.Post([&, first] { loop.Defer([&, first] { seen.set_value({*first, loop.Lag()}); }); });
    });
    clock.Advance(70ms);
  });
  auto [late, next] = seen.get_future().get();
  EXPECT_EQ(late, 60ms);
  EXPECT_EQ(next, Loop::Clock::duration::zero());
}

TEST(LoopTest, ATimerHandleCancelsItsTimerWhenItGoes) {
  ManualClock clock;
  auto group = LoopGroup::Start(1, clock).value();
  Loop& loop = group->Next();
  auto order = std::make_shared<std::string>();
  std::promise<std::string> done;
  std::promise<void> armed;
  Timer kept;
  loop.Post([&, order] {
    auto now = loop.Now();
    { Timer dropped = loop.Arm(now + 10ms, [order] { *order += "x"; }); }
    Timer replaced = loop.Arm(now + 10ms, [order] { *order += "y"; });
    replaced = loop.Arm(now + 20ms, [order] { *order += "b"; });
    kept = std::move(replaced);
    EXPECT_TRUE(kept.Pending());
    loop.AddTimer(now + 5ms, [order] { *order += "a"; });
    loop.AddTimer(now + 30ms, [&, order] {
      EXPECT_FALSE(kept.Pending());
      kept.Cancel();  // after it fired: nothing
      done.set_value(*order);
    });
    armed.set_value();
  });
  armed.get_future().wait();
  loop.Post([&] { clock.Advance(30ms); });
  EXPECT_EQ(done.get_future().get(), "ab");
}

TEST(LoopTest, AWatchHandleTakesItsDescriptorOutOfEpollWhenItGoes) {
  auto group = LoopGroup::Start(1).value();
  Loop& loop = group->Next();
  struct Counter : Handler {
    int ready = 0;  // loop thread only
    void OnReady(uint32_t) override { ++ready; }
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);  // readable from now on
  Counter counter;
  auto watch = std::make_unique<FdWatch>();
  // Runs `step` on the loop, then reports how often the descriptor was
  // ready in the turns since the previous report.
  int last = 0;
  auto run = [&](auto step) {
    std::promise<int> done;
    loop.Post([&] {
      step();
      // Two more turns, with whatever the descriptor brings.
      loop.Post([&] {
        loop.Post([&] {
          int ready = counter.ready - last;
          last = counter.ready;
          done.set_value(ready);
        });
      });
    });
    return done.get_future().get();
  };
  EXPECT_GE(run([&] {
              *watch = FdWatch(loop, fds[0], &counter);
              EXPECT_TRUE(watch->Want(EPOLLIN));
              EXPECT_EQ(watch->events(), uint32_t{EPOLLIN});
            }),
            1);
  EXPECT_EQ(run([&] {
              last = counter.ready;
              EXPECT_TRUE(watch->Want(0));
            }),
            0);
  EXPECT_GE(run([&] { EXPECT_TRUE(watch->Want(EPOLLIN)); }), 1);
  EXPECT_EQ(run([&] {
              last = counter.ready;
              watch.reset();
            }),
            0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// On the loop: a socket pair for each reader, whose first end the reader
// (with an `fd` member) is watched on for reading; returns the other ends.
template <typename Reader>
std::vector<int> watchSocketPairs(Loop& loop, std::vector<Reader>& readers) {
  std::vector<int> peers;
  for (Reader& reader : readers) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      break;
    }
    reader.fd = fds[0];
    peers.push_back(fds[1]);
    EXPECT_TRUE(loop.Watch(fds[0], EPOLLIN, &reader));
  }
  return peers;
}

// Ends the group of `loop` after taking the readers out of it, then closes
// every end.
template <typename Reader>
void endWithSocketPairs(std::unique_ptr<LoopGroup>& group, Loop& loop, std::vector<Reader>& readers,
                        const std::vector<int>& peers) {
  loop.Post([&] {
    for (auto& reader : readers) {
      if (reader.fd < 0) continue;
      loop.Unwatch(reader.fd);
      ::close(reader.fd);
    }
  });
  group.reset();
  for (int fd : peers) ::close(fd);
}

// A descriptor that became readable while its timer fell due is handled
// first, even when more descriptors are ready than one batch holds.
TEST(LoopTest, ReadinessGoesBeforeTimersThatFellDueMeanwhile) {
  ManualClock clock;
  auto group = LoopGroup::Start(1, clock).value();
  Loop& loop = group->Next();
  constexpr int kSockets = 600;
  struct Reader : Handler {
    int fd = -1;
    bool read = false;
    void OnReady(uint32_t) override {
      char c;
      if (::read(fd, &c, 1) == 1) read = true;
    }
  };
  std::vector<Reader> readers(kSockets);
  std::vector<int> peers;
  std::promise<int> done;
  loop.Post([&] {
    peers = watchSocketPairs(loop, readers);
    auto due = loop.Now() + 100ms;
    auto late = std::make_shared<int>(0);
    for (int i = 0; i < kSockets; ++i) {
      loop.AddTimer(due, [&, i, late] {
        if (!readers[size_t(i)].read) ++*late;
        if (i == kSockets - 1) done.set_value(*late);
      });
    }
    // Every answer arrives while the loop is held past the timers.
    for (int fd : peers) ASSERT_EQ(::write(fd, "x", 1), 1);
    clock.Advance(200ms);
  });
  EXPECT_EQ(done.get_future().get(), 0);
  endWithSocketPairs(group, loop, readers, peers);
}

// What an event defers runs as soon as the events collected with it have
// all been delivered (one of them may name a handler the callback frees),
// not after every descriptor that is ready: a busy loop's next batch does
// not hold it up.
TEST(LoopTest, WhatAnEventDefersRunsOnceItsBatchIsDelivered) {
  auto group = LoopGroup::Start(1).value();
  Loop& loop = group->Next();
  constexpr int kSockets = Loop::kEventsPerBatch + 50;
  struct Reader : Handler {
    Loop* loop = nullptr;
    int fd = -1;
    int* delivered = nullptr;
    int* delivered_when_deferred = nullptr;
    void OnReady(uint32_t) override {
      char c;
      if (::read(fd, &c, 1) != 1) return;
      if ((*delivered)++ == 0) loop->Defer([this] { *delivered_when_deferred = *delivered; });
    }
  };
  int delivered = 0, delivered_when_deferred = -1;
  std::vector<Reader> readers(kSockets);
  for (Reader& r : readers) {
    r.loop = &loop;
    r.delivered = &delivered;
    r.delivered_when_deferred = &delivered_when_deferred;
  }
  std::vector<int> peers;
  std::promise<void> done;
  loop.Post([&] {
    peers = watchSocketPairs(loop, readers);
    for (int fd : peers) ASSERT_EQ(::write(fd, "x", 1), 1);
    // Every descriptor is ready before the loop next asks epoll.
    loop.Post([&] { loop.Post([&] { done.set_value(); }); });
  });
  done.get_future().get();
  std::promise<std::pair<int, int>> seen;
  loop.Post([&] { seen.set_value({delivered, delivered_when_deferred}); });
  auto [all, when_deferred] = seen.get_future().get();
  EXPECT_EQ(all, kSockets);
  // The first batch held the readers' events, and perhaps the loop's own
  // wake-up for what this test posted.
  EXPECT_GE(when_deferred, Loop::kEventsPerBatch - 1);
  EXPECT_LT(when_deferred, kSockets);
  endWithSocketPairs(group, loop, readers, peers);
}

// Each loop runs on its own share of the cores, and a caller on one of them
// is handed that loop.
TEST(LoopTest, LoopsAreHeldToTheirShareOfTheCoresAndCallersGetTheirCoresLoop) {
  const std::vector<int> allowed = AllowedCores();
  if (allowed.size() < 2) GTEST_SKIP() << "one core: the loops have nothing to share";
  auto group = LoopGroup::Start(2);
  ASSERT_TRUE(group.has_value());
  ASSERT_EQ((*group)->size(), 2u);
  // The loop a caller held to each core is handed.
  std::vector<std::vector<int>> shares(2);
  for (int core : allowed) {
    std::thread caller([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
      size_t first = (*group)->HereIndex();
      EXPECT_EQ((*group)->HereIndex(), first) << core;
      if (first < shares.size()) shares[first].push_back(core);
    });
    caller.join();
  }
  // Those are exactly the cores the loop's own thread may run on, and each
  // loop has some.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(shares[i].empty()) << i;
    std::promise<std::vector<int>> seen;
    (*group)->at(i).Post([&] { seen.set_value(AllowedCores()); });
    EXPECT_EQ(seen.get_future().get(), shares[i]) << i;
  }
}

// One loop is held to nothing: it runs wherever the process may.
TEST(LoopTest, ALoneLoopIsNotHeld) {
  auto group = LoopGroup::Start(1);
  ASSERT_TRUE(group.has_value());
  std::promise<std::vector<int>> seen;
  (*group)->at(0).Post([&] { seen.set_value(AllowedCores()); });
  EXPECT_EQ(seen.get_future().get(), AllowedCores());
  EXPECT_EQ((*group)->HereIndex(), 0u);
}

TEST(LoopTest, UsableCoresFollowsTheAffinityMask) {
  const std::vector<int> all = AllowedCores();
  if (all.size() < 2) GTEST_SKIP() << "needs two cores to narrow the mask to one";
  size_t usable = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all.back(), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    usable = UsableCores();
  }).join();
  EXPECT_EQ(usable, 1u);
}

}  // namespace
}  // namespace zembrant::event
