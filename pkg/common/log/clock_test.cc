/*
 * Checks the log time formats and the elapsed counter. Each formatting test sets a zone first,
 * because the functions under test read the process's local zone, then formats a fixed instant and
 * compares the whole text.
 */
#include "pkg/common/log/clock.h"

#include <gtest/gtest.h>

#include "pkg/common/log/test_zone.h"

namespace zembrant::log {
namespace {

using namespace std::chrono;
using testing::ScopedZone;

// 2021-03-04 04:06:07 UTC plus `fraction`.
system_clock::time_point at(nanoseconds fraction) {
  return system_clock::time_point(sys_days{year{2021} / 3 / 4} + 4h + 6min + 7s) +
         duration_cast<system_clock::duration>(fraction);
}

// What AppendRfc3339 adds after text already in the buffer.
std::string rfc3339(system_clock::time_point t) {
  std::string out = "x";
  AppendRfc3339(out, t);
  EXPECT_EQ(out.front(), 'x');
  return out.substr(1);
}

TEST(ClockTest, Rfc3339FractionAndZone) {
  struct Case {
    const char* zone;
    nanoseconds fraction;
    std::string_view want;
  };
  // POSIX zone strings count west as positive, so "CET-1" is an hour ahead of UTC. "EST5" is five
  // behind, which moves 04:06 back to 23:06 on the previous day. The last zone has a summer rule
  // that is not yet in force in early March.
  const Case cases[] = {
      {"UTC0", 0ns, "2021-03-04T04:06:07Z"},
      {"UTC0", 250ms, "2021-03-04T04:06:07.25Z"},
      {"UTC0", 1ns, "2021-03-04T04:06:07.000000001Z"},
      {"UTC0", 123456789ns, "2021-03-04T04:06:07.123456789Z"},
      {"UTC0", 100us, "2021-03-04T04:06:07.0001Z"},
      {"CET-1", 250ms, "2021-03-04T05:06:07.25+01:00"},
      {"IST-5:30", 0ns, "2021-03-04T09:36:07+05:30"},
      {"EST5", 500ms, "2021-03-03T23:06:07.5-05:00"},
      {"NST3:30", 0ns, "2021-03-04T00:36:07-03:30"},
      {"GMT0BST,M3.5.0/1,M10.5.0", 0ns, "2021-03-04T04:06:07Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedZone zone(c.zone);
    EXPECT_EQ(rfc3339(at(c.fraction)), c.want);
  }
}

TEST(ClockTest, Rfc3339InSummerTime) {
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // July falls within the summer rule, so 10:00 UTC reads 12:00 at +02:00.
  auto summer = system_clock::time_point(sys_days{year{2021} / 7 / 1} + 10h);
  EXPECT_EQ(rfc3339(summer), "2021-07-01T12:00:00+02:00");
}

TEST(ClockTest, DateTimePrefixIsLocalAndZeroPadded) {
  ScopedZone zone("CET-1");
  std::string out = "x";
  // 999 ms must be dropped, not rounded up to second 08.
  AppendDateTimePrefix(out, at(999ms));
  EXPECT_EQ(out, "x2021/03/04 05:06:07 ");
}

TEST(ClockTest, ElapsedCountsFromProcessStart) {
  // The origin was fixed before main: the time since is positive, grows,
  // and is far below a day in a test run.
  nanoseconds first = ElapsedSinceStart();
  nanoseconds second = ElapsedSinceStart();
  EXPECT_GT(first, 0ns);
  // Two quick reads may return the same tick, so equality is allowed.
  EXPECT_GE(second, first);
  EXPECT_LT(second, 24h);
}

}  // namespace
}  // namespace zembrant::log
