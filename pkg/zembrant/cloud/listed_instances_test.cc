#include "pkg/zembrant/cloud/listed_instances.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zembrant::cloud {
namespace {

// Many instances, so that the table grows several times, each offered twice
// in its own zone and once under its name in another zone.
TEST(ListedInstancesTest, KeepsTheFirstOfEachZoneAndNameThroughGrowth) {
  ListedInstances listed;
  std::vector<Instance> list;
  uint32_t a = listed.Scope("zones/a");
  uint32_t b = listed.Scope("zones/b");
  EXPECT_EQ(listed.Scope("zones/a"), a);
  EXPECT_NE(a, b);
  auto offer = [&](uint32_t scope, const std::string& name) {
    if (!listed.IsNew(list, scope, name)) return false;
    Instance instance;
    instance.Name = name;
    list.push_back(std::move(instance));
    listed.Added(list);
    return true;
  };
  constexpr int kNames = 50000;
  int kept = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i) kept += offer(a, "web-" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(kept, kNames);
  for (int i = 0; i < kNames; ++i) kept += offer(b, "web-" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, 2 * kNames);
  EXPECT_FALSE(offer(b, "web-7"));
  EXPECT_TRUE(offer(a, "web-" + std::to_string(kNames)));
  EXPECT_TRUE(offer(a, ""));
  EXPECT_FALSE(offer(a, ""));
  EXPECT_EQ(list.size(), size_t{2 * kNames + 2});
}

}  // namespace
}  // namespace zembrant::cloud
