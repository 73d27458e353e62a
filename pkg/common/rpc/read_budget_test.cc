#include "pkg/common/rpc/read_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembrant::rpc {
namespace {

constexpr size_t kOwn = ReadBudget::kOwnShare;
constexpr size_t kMost = 1 << 20;  // what one reader holds at most, in these tests

// Readers of one budget, each noting when it is woken.
struct Readers {
  explicit Readers(size_t places) : budget(places * kMost, kMost) {}

  bool reserve(size_t reader, size_t bytes) {
    if (tickets.size() <= reader) {
      tickets.resize(reader + 1, 0);
      held.resize(reader + 1, 0);
    }
    bool granted = budget.Reserve(tickets[reader], held[reader], bytes, [this, reader] { woken.push_back(reader); });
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

// Small answers never wait, however many readers hold places.
TEST(ReadBudgetTest, EachReaderHasItsOwnShareWithoutWaiting) {
  Readers r(1);
  EXPECT_TRUE(r.reserve(0, kOwn + 1));  // takes the one place
  for (size_t i = 1; i <= 100; ++i) {
    ASSERT_TRUE(r.reserve(i, kOwn / 2)) << i;
    ASSERT_TRUE(r.reserve(i, kOwn / 2)) << i;
  }
  EXPECT_FALSE(r.budget.Short());
  EXPECT_EQ(r.budget.used(), kOwn + 1 + 100 * kOwn);
}

// Beyond its own share a reader needs a place; places go in the order the
// readers first reserved, a later reader waiting behind an earlier one, and
// a reader with a place is never refused up to what one reader can hold.
TEST(ReadBudgetTest, PlacesGoToTheReadersThatStartedFirst) {
  Readers r(2);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(r.reserve(i, 4096));
  EXPECT_TRUE(r.reserve(0, kOwn));
  EXPECT_TRUE(r.reserve(1, kOwn));
  EXPECT_FALSE(r.reserve(3, kOwn));
  EXPECT_FALSE(r.reserve(2, kOwn));
  EXPECT_TRUE(r.budget.Short());
  EXPECT_TRUE(r.reserve(0, kMost - kOwn - 4096));  // all a reader may hold
  r.leave(1);
  EXPECT_EQ(r.woken, std::vector<size_t>{2});  // the earlier of the two
  EXPECT_FALSE(r.reserve(3, kOwn));            // 2 comes first, woken or not
  EXPECT_TRUE(r.reserve(2, kOwn));
  EXPECT_EQ(r.woken, std::vector<size_t>{2});  // no place left for 3
  r.leave(0);
  EXPECT_EQ(r.woken, (std::vector<size_t>{2, 3}));
  EXPECT_TRUE(r.reserve(3, kOwn));
  EXPECT_FALSE(r.budget.Short());
  EXPECT_EQ(r.budget.peak(), kMost + 4096 + kOwn + 2 * 4096);
  r.leave(2);
  r.leave(3);
  EXPECT_EQ(r.budget.used(), 0u);
}

TEST(ReadBudgetTest, AWaitingReaderThatLeavesLetsTheNextOneGo) {
  Readers r(1);
  EXPECT_TRUE(r.reserve(0, kOwn + 1));
  EXPECT_FALSE(r.reserve(1, kOwn + 1));
  EXPECT_FALSE(r.reserve(2, kOwn + 1));
  r.leave(1);  // gave up (its deadline passed) while waiting
  EXPECT_EQ(r.woken, std::vector<size_t>{});
  r.leave(0);
  EXPECT_EQ(r.woken, std::vector<size_t>{2});
  EXPECT_TRUE(r.reserve(2, kOwn + 1));
  EXPECT_FALSE(r.budget.Short());
}

TEST(ReadBudgetTest, ThereIsAlwaysAPlace) {
  EXPECT_EQ(ReadBudget(1).places(), 1u);
  EXPECT_EQ(ReadBudget(size_t{192} << 20).places(), 21u);
}

}  // namespace
}  // namespace zembrant::rpc
