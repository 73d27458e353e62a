#include "cmd/agent/startup_limits.h"

#include <gtest/gtest.h>

namespace zembrant::agent {
namespace {

TEST(StartupLimitsTest, PerSourceLimitAndFullMarkRefuseAndReleasesGiveBack) {
  StartupLimits limits({.begin = 6, .rate = 0, .full = 6, .per_source = 2});
  EXPECT_FALSE(limits.Admit("10.0.0.1"));
  EXPECT_FALSE(limits.Admit("10.0.0.1"));
  EXPECT_EQ(limits.Admit("10.0.0.1"), "refused: 2 connections from this address before their handshake");
  for (const char* a : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) EXPECT_FALSE(limits.Admit(a)) << a;
  EXPECT_EQ(limits.Admit("10.0.0.4"), "refused: 6 connections before their handshake");
  EXPECT_EQ(limits.held(), 6);
  limits.Release("10.0.0.1");
  EXPECT_FALSE(limits.Admit("10.0.0.4"));
  EXPECT_TRUE(limits.Admit("10.0.0.5"));
  // Refused connections hold nothing.
  EXPECT_EQ(limits.held(), 6);
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) limits.Release(a);
  EXPECT_FALSE(limits.Admit("10.0.0.5"));
  EXPECT_FALSE(limits.Admit("10.0.0.5"));
  EXPECT_TRUE(limits.Admit("10.0.0.5"));
}

TEST(StartupLimitsTest, RandomEarlyDropBetweenTheStartAndTheFullMark) {
  struct Case {
    int held, rate;
    double low, high;  // share of new connections dropped
  } cases[] = {{9, 30, 0, 0}, {10, 30, 0.25, 0.35}, {15, 30, 0.6, 0.7}, {10, 0, 0, 0}, {10, 100, 1, 1}};
  for (const Case& c : cases) {
    StartupLimits limits({.begin = 10, .rate = c.rate, .full = 20, .per_source = 100000}, 42);
    while (limits.held() < c.held) (void)limits.Admit("held");
    int dropped = 0;
    constexpr int kTries = 4000;
    for (int i = 0; i < kTries; ++i) {
      if (limits.Admit("new")) {
        ++dropped;
      } else {
        limits.Release("new");
      }
    }
    double share = double(dropped) / kTries;
    EXPECT_GE(share, c.low) << c.held << " held, rate " << c.rate;
    EXPECT_LE(share, c.high) << c.held << " held, rate " << c.rate;
  }
}

TEST(StartupLimitsTest, AddressOfAPeer) {
  EXPECT_EQ(AddressOf("127.0.0.2:5555"), "127.0.0.2");
  EXPECT_EQ(AddressOf("[::1]:1337"), "::1");
  EXPECT_EQ(AddressOf("-"), "-");
}

}  // namespace
}  // namespace zembrant::agent
