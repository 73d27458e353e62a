#include "pkg/common/event/core_groups.h"

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zembrant::event {
namespace {

TEST(CoreGroupsTest, SplitsCoresIntoNeighbouringRunsOfNearlyEqualSize) {
  struct Case {
    std::vector<int> cores;
    size_t groups;
    std::vector<std::vector<int>> want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, 2, {{0, 1}, {2, 3}}},
      {{0, 1, 2, 3, 4}, 2, {{0, 1, 2}, {3, 4}}},
      {{0, 1, 2, 3, 4, 5, 6}, 3, {{0, 1, 2}, {3, 4}, {5, 6}}},
      {{2, 5, 7}, 3, {{2}, {5}, {7}}},
      {{1, 3, 4, 9, 12}, 1, {{1, 3, 4, 9, 12}}},
      {{0, 1}, 3, {}},  // fewer cores than groups
      {{0, 1}, 0, {}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cores) + " in " + std::to_string(c.groups));
    EXPECT_EQ(SplitCores(c.cores, c.groups), c.want);
  }
}

TEST(CoreGroupsTest, AllowedCoresAreTheAffinityMask) {
  const std::vector<int> all = AllowedCores();
  if (all.size() < 3) GTEST_SKIP() << "needs three cores to narrow the mask to two of them";
  // On a thread of its own narrowed to the first and last allowed core,
  // so that a list read from anywhere else than the mask would differ.
  std::vector<int> seen;
  std::thread([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(all.front(), &two);
    CPU_SET(all.back(), &two);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);
    seen = AllowedCores();
  }).join();
  EXPECT_EQ(seen, (std::vector<int>{all.front(), all.back()}));
}

}  // namespace
}  // namespace zembrant::event
