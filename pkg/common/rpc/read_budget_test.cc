#include "pkg/common/rpc/read_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrant::rpc {
namespace {

// Readers of one budget, each noting when it is woken.
struct Readers {
  explicit Readers(size_t limit) : budget(limit) {}

  bool reserve(size_t reader, size_t bytes) {
    if (tickets.size() <= reader) tickets.resize(reader + 1, 0), held.resize(reader + 1, 0);
    bool granted = budget.Reserve(tickets[reader], bytes, [this, reader] { woken.push_back(reader); });
    if (granted) held[reader] += bytes;
    return granted;
  }
  void leave(size_t reader) {
    budget.Leave(tickets[reader], held[reader]);
    held[reader] = 0;
  }

  ReadBudget budget;
  std::vector<uint64_t> tickets;
  std::vector<size_t> held;
  std::vector<size_t> woken;
};

TEST(ReadBudgetTest, AReaderThatDoesNotFitWaitsUntilBudgetIsGivenBack) {
  Readers r(100);
  EXPECT_TRUE(r.reserve(0, 60));
  EXPECT_TRUE(r.reserve(1, 30));
  EXPECT_TRUE(r.reserve(0, 30));  // beyond the limit: the first that did not fit
  EXPECT_FALSE(r.budget.Short());
  EXPECT_FALSE(r.reserve(1, 30));
  EXPECT_TRUE(r.budget.Short());
  EXPECT_EQ(r.woken, std::vector<size_t>{});
  r.leave(0);
  EXPECT_EQ(r.woken, std::vector<size_t>{1});
  EXPECT_TRUE(r.reserve(1, 30));
  EXPECT_FALSE(r.budget.Short());
  EXPECT_EQ(r.budget.used(), 60u);
  r.leave(1);
  EXPECT_EQ(r.budget.used(), 0u);
  EXPECT_EQ(r.budget.peak(), 120u);
}

// Readers are served in the order they first reserved: a later reader
// waits behind an earlier one even when its own growth would fit, and each
// woken reader, once served, wakes the next that fits.
TEST(ReadBudgetTest, TheReadersThatStartedFirstAreServedFirst) {
  Readers r(100);
  EXPECT_TRUE(r.reserve(0, 10));  // the first: may overdraw, so it holds no place in this test
  EXPECT_TRUE(r.reserve(1, 10));
  EXPECT_TRUE(r.reserve(2, 10));
  EXPECT_TRUE(r.reserve(3, 60));
  EXPECT_TRUE(r.reserve(0, 90));  // beyond the limit: reader 0 is first in line
  EXPECT_EQ(r.budget.used(), 180u);
  EXPECT_FALSE(r.reserve(1, 40));
  EXPECT_FALSE(r.reserve(2, 5));  // would not fit either, and 1 is ahead
  r.leave(3);                     // 120 in use: still nothing fits
  EXPECT_EQ(r.woken, std::vector<size_t>{});
  r.leave(0);  // 20 in use
  EXPECT_EQ(r.woken, std::vector<size_t>{1});
  EXPECT_TRUE(r.reserve(2, 5) == false);  // 1 was woken but has not taken its share yet
  EXPECT_TRUE(r.reserve(1, 40));          // and wakes 2, which fits after it
  EXPECT_EQ(r.woken, (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(r.reserve(2, 5));
  EXPECT_EQ(r.budget.used(), 65u);
}

// When every reader waits for more than is left, the first in line takes
// it beyond the limit, and only one reader at a time does.
TEST(ReadBudgetTest, OnlyTheFirstInLineMayGoBeyondTheLimit) {
  Readers r(100);
  EXPECT_TRUE(r.reserve(0, 50));
  EXPECT_TRUE(r.reserve(1, 50));
  EXPECT_TRUE(r.reserve(0, 80));  // first in line, nothing ahead: beyond the limit
  EXPECT_FALSE(r.reserve(1, 80));
  EXPECT_TRUE(r.reserve(0, 80));  // still the one beyond the limit
  EXPECT_EQ(r.budget.used(), 260u);
  r.leave(0);
  // Reader 1 now comes first and may go beyond in its turn.
  EXPECT_EQ(r.woken, std::vector<size_t>{1});
  EXPECT_TRUE(r.reserve(1, 80));
  EXPECT_EQ(r.budget.used(), 130u);
  EXPECT_EQ(r.budget.peak(), 260u);
}

TEST(ReadBudgetTest, AWaitingReaderThatLeavesLetsTheNextOneGo) {
  Readers r(100);
  EXPECT_TRUE(r.reserve(0, 100));
  EXPECT_TRUE(r.reserve(0, 50));  // beyond: the first in line
  EXPECT_FALSE(r.reserve(1, 10));
  EXPECT_FALSE(r.reserve(2, 10));
  r.leave(1);  // gave up (its deadline passed) while waiting
  EXPECT_EQ(r.woken, std::vector<size_t>{});
  r.leave(0);
  EXPECT_EQ(r.woken, std::vector<size_t>{2});
  EXPECT_TRUE(r.reserve(2, 10));
  EXPECT_FALSE(r.budget.Short());
}

}  // namespace
}  // namespace zembrant::rpc
