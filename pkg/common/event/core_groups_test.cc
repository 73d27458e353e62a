#include "pkg/common/event/core_groups.h"

#include <sched.h>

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
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cores = AllowedCores();
  EXPECT_EQ(cores.size(), size_t(CPU_COUNT(&set)));
  for (int core : cores) EXPECT_TRUE(CPU_ISSET(core, &set)) << core;
  EXPECT_TRUE(std::is_sorted(cores.begin(), cores.end()));
}

}  // namespace
}  // namespace zembrant::event
