#include "cmd/zembrant/fleet/failure_budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/zembrant/fleet/test_agents.h"

namespace zembrant::fleet {
namespace {

TEST(FailureBudgetTest, SpentByTheFirstFailureBeyondTheLimitWarningOnce) {
  std::vector<log::Record> records;
  log::Logger logger(std::make_unique<RecordCapture>(records));
  FailureBudget budget(2, log::Entry(logger));
  budget.Count(false);
  budget.Count(true);
  budget.Count(false);
  EXPECT_FALSE(budget.Spent());
  budget.Count(false);
  EXPECT_TRUE(budget.Spent());
  budget.Count(false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(records[0].fields,
            (log::Fields{{"failed", log::Value::Number(3)}, {"max_failures", log::Value::Number(2)}}));
}

TEST(FailureBudgetTest, NoLimitIsNeverSpentAndManyThreadsWarnOnce) {
  std::vector<log::Record> records;
  log::Logger logger(std::make_unique<RecordCapture>(records));
  FailureBudget unlimited(std::nullopt, log::Entry(logger));
  for (int i = 0; i < 100; ++i) unlimited.Count(false);
  EXPECT_FALSE(unlimited.Spent());

  FailureBudget zero(0, log::Entry(logger));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&zero] {
      for (int i = 0; i < 100; ++i) zero.Count(false);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(zero.Spent());
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace zembrant::fleet
