// The values the rollout flags take: shares of the hosts and durations.
#include "cmd/zembrant/fleet/fleet_values.h"

#include <gtest/gtest.h>

namespace zembrant::fleet {
namespace {

using namespace std::chrono_literals;

TEST(HostShareTest, CountsAndShares) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t of_ten, of_999;
  } cases[] = {
      {"0", true, 0, 0},          {"3", true, 3, 3},         {"2000", true, 2000, 2000},
      {"0%", true, 0, 0},         {"10%", true, 1, 99},       {"34%", true, 3, 339},
      {"100%", true, 10, 999},    {"1%", true, 0, 9},         {"150%", false, 0, 0},
      {"101%", false, 0, 0},      {"-1", false, 0, 0},        {"+1", false, 0, 0},
      {"abc", false, 0, 0},       {"", false, 0, 0},          {"%", false, 0, 0},
      {"1.5", false, 0, 0},       {"1.5%", false, 0, 0},      {"5%%", false, 0, 0},
      {" 5", false, 0, 0},        {"99999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto share = ParseHostShare(c.text);
    ASSERT_EQ(share.has_value(), c.valid) << c.text;
    if (!share) continue;
    EXPECT_EQ(share->Of(10), c.of_ten) << c.text;
    EXPECT_EQ(share->Of(999), c.of_999) << c.text;
  }
  // Shares of very large selections do not overflow.
  EXPECT_EQ(ParseHostShare("100%")->Of(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(ParseHostShare("50%")->Of(UINT64_MAX), UINT64_MAX / 2);
}

TEST(DurationTest, OperatorsForms) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {"30s", 30s},        {"500ms", 500ms},   {"2m", 2min},        {"1h30m", 90min},
      {"1.5s", 1500ms},    {"0.25m", 15s},     {"0", 0ms},          {"0s", 0ms},
      {"24h", 24h},        {"1m30s250ms", 90250ms},
      {"", std::nullopt},  {"10", std::nullopt}, {"s", std::nullopt}, {"-1s", std::nullopt},
      {"+1s", std::nullopt}, {"1d", std::nullopt}, {"1S", std::nullopt}, {".5s", std::nullopt},
      {"5.s", std::nullopt}, {"1.2.3s", std::nullopt}, {"25h", std::nullopt}, {"1h 30m", std::nullopt},
      {"abc", std::nullopt}, {"1e3s", std::nullopt}, {"99999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zembrant::fleet
