/*
 * Covers index lists, host plans, the inventory and the configuration text. Most checks compare
 * values in memory, but the inventory goes through a file and back in through gcesim::LoadFleet,
 * which ties the writer here to the emulator's reader.
 */
#include "tools/fleet-sim/fleet_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tools/fleet-sim/config_file.h"
#include "tools/gce-sim/gce_sim.h"

namespace zembrant::fleetsim {
namespace {

TEST(IndexListTest, ParsesSinglesAndRanges) {
  // The repeated 3 collapses because the result is a set.
  auto set = ParseIndexList("0,3,10-12,3", 20);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, (std::set<int>{0, 3, 10, 11, 12}));
  EXPECT_EQ(*ParseIndexList("", 5), std::set<int>{});
}

TEST(IndexListTest, RejectsIndexesOutsideTheFleetAndJunk) {
  // With five hosts, "5" and "2-9" pass the last index 4, "-1" and "1-" leave one side of the dash
  // empty, "3-1" runs backwards and "1,,2" holds an empty item.
  for (const char* bad : {"5", "-1", "a", "1-", "3-1", "1,,2", "2-9"}) {
    auto set = ParseIndexList(bad, 5);
    EXPECT_FALSE(set) << bad;
  }
  EXPECT_EQ(ParseIndexList("7", 5).error().Text(), "host index \"7\" is not between 0 and 4");
}

TEST(FleetPlanTest, AddressesAreDistinctLoopbackHostsAcrossOctets) {
  FleetOptions options;
  // More than 255 hosts are needed for the addresses to carry into the third octet.
  options.hosts = 300;
  // Each special index appears in one option only, so the precedence between behaviours plays no
  // part here.
  options.failing = {1};
  options.silent = {2};
  options.refusing = {3};
  options.slow = {4};
  options.without_public = {5};
  options.dropping = {6};
  options.stalling = {7};
  options.scripted = {{8, "drip=1s"}};
  auto plan = PlanFleet(options);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 300u);
  EXPECT_EQ((*plan)[0].name, "host-00000");
  EXPECT_EQ((*plan)[0].public_address, "127.1.0.1");
  EXPECT_EQ((*plan)[0].private_address, "127.2.0.1");
  // The base ends in 0.1, so host 255 lands on 1 + 255 = 256, written 1.0. Host 299 lands on 300 =
  // 256 + 44, written 1.44.
  EXPECT_EQ((*plan)[255].public_address, "127.1.1.0");
  EXPECT_EQ((*plan)[299].private_address, "127.2.1.44");
  EXPECT_EQ((*plan)[0].labels, (std::map<std::string, std::string>{{"env", "prod"}, {"tier", "web"}}));
  // Index 1 picks env value 1 % 2 = 1 and tier value 1 % 3 = 1.
  EXPECT_EQ((*plan)[1].labels, (std::map<std::string, std::string>{{"env", "staging"}, {"tier", "db"}}));
  EXPECT_EQ((*plan)[1].behaviour, Behaviour::kFailing);
  EXPECT_EQ((*plan)[2].behaviour, Behaviour::kSilent);
  EXPECT_EQ((*plan)[3].behaviour, Behaviour::kRefusing);
  EXPECT_EQ((*plan)[4].behaviour, Behaviour::kSlow);
  EXPECT_EQ((*plan)[5].public_address, "");
  EXPECT_EQ((*plan)[6].behaviour, Behaviour::kDropping);
  EXPECT_EQ((*plan)[7].behaviour, Behaviour::kStalling);
  EXPECT_EQ((*plan)[8].behaviour, Behaviour::kScripted);
  EXPECT_EQ((*plan)[8].agent, "drip=1s");
  options.hosts = 0;
  EXPECT_FALSE(PlanFleet(options));
}

TEST(FleetPlanTest, TheEmulatorServesTheInventory) {
  FleetOptions options;
  options.hosts = 4;
  options.without_public = {2};
  options.labels = {{"team", "ops"}};
  auto plan = PlanFleet(options);
  ASSERT_TRUE(plan);
  std::string path = ::testing::TempDir() + "/fleet_plan_inventory.json";
  std::ofstream(path) << InventoryJSON(*plan);
  auto loaded = gcesim::LoadFleet(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 4u);
  const auto& api = (*loaded)[1].api;
  // LoadFleet takes the zone out of the JSON object, so it is checked on the instance and not in
  // api.
  EXPECT_EQ((*loaded)[1].zone, "us-central1-b");
  EXPECT_EQ(api["name"], "host-00001");
  EXPECT_EQ(api["networkInterfaces"][0]["networkIP"], "127.2.0.2");
  EXPECT_EQ(api["networkInterfaces"][0]["accessConfigs"][0]["natIP"], "127.1.0.2");
  EXPECT_EQ(api["labels"]["team"], "ops");
  EXPECT_FALSE((*loaded)[2].api["networkInterfaces"][0].contains("accessConfigs"));
}

TEST(ConfigFileTest, WritesEveryKeyAsTomlStrings) {
  // The ca path holds quotes and a backslash, both of which need escaping in a TOML string.
  ToolSettings s{"fleet-sim", "http://127.0.0.1:8080/", "/tmp/a \"b\"\\c/ca.crt", "/tmp/cert.crt", "/tmp/key.key",
                 true};
  std::string toml = ConfigToml(s);
  EXPECT_THAT(toml, ::testing::HasSubstr("[gcp]\nprojectid = \"fleet-sim\"\nendpoint = \"http://127.0.0.1:8080/\"\n"));
  EXPECT_THAT(toml, ::testing::HasSubstr("ca = \"/tmp/a \\\"b\\\"\\\\c/ca.crt\"\n"));
  EXPECT_THAT(toml, ::testing::HasSubstr("[portal]\nuse-private-ip = true\n"));
  EXPECT_EQ(TomlString("a\nb\x01"), "\"a\\nb\\u0001\"");
}

}  // namespace
}  // namespace zembrant::fleetsim
