// Grouped outcomes: folded host names and one entry per distinct outcome.
#include "cmd/zembrant/fleet/host_groups.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/zembrant/fleet/test_agents.h"

namespace zembrant::fleet {
namespace {

TEST(FoldHostNamesTest, RunsOfNumbersBecomeRanges) {
  struct Case {
    std::vector<std::string> names;
    std::string folded;
  } cases[] = {
      {{}, ""},
      {{"web-001"}, "web-001"},
      {{"web-003", "web-001", "web-002"}, "web-[001-003]"},
      {{"web-001", "web-002", "web-004", "web-005", "web-006", "web-009"}, "web-[001-002,004-006,009]"},
      {{"web-1", "web-2", "web-10", "web-11"}, "web-[1-2,10-11]"},  // unpadded numbers fold across widths
      {{"web-09", "web-10", "web-010"}, "web-010,web-[09-10]"},  // padded ones keep their width
      {{"web-001", "web-099", "web-100", "web-1000"}, "web-[001,099-100],web-1000"},
      {{"web-1", "web-01", "web-10"}, "web-[01,10],web-1"},
      {{"db", "web-1", "cache-3", "cache-4", "db-7"}, "cache-[3-4],db,db-7,web-1"},
      {{"a1b2", "a1b3"}, "a1b[2-3]"},
      {{"7", "8"}, "[7-8]"},
      {{"x-1", "x-1"}, "x-1"},  // a name listed twice is one
      {{"n-0", "n-1"}, "n-[0-1]"},
      {{"n-1234567890123456789", "n-1234567890123456790"}, "n-1234567890123456789,n-1234567890123456790"},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldHostNames(c.names), c.folded) << ::testing::PrintToString(c.names);
}

HostOutcome answered(std::string host, std::string message, int64_t state = 1, std::string name = "CHANGED") {
  HostOutcome o;
  o.host = std::move(host);
  o.ok = true;
  o.state = std::move(name);
  o.state_number = state;
  o.message = std::move(message);
  return o;
}

HostOutcome failed(std::string host, std::string error) {
  HostOutcome o;
  o.host = std::move(host);
  o.error = std::move(error);
  return o;
}

TEST(HostGroupsTest, OneEntryPerOutcomeMostHostsFirst) {
  HostGroups groups;
  for (const char* host : {"web-3", "web-1", "web-2"}) groups.Add(answered(host, "up 3 days"));
  groups.Add(answered("web-4", "up 3 days", 2, "UNCHANGED"));  // another state: another group
  groups.Add(answered("web-5", "up 4 days"));
  for (const char* host : {"db-2", "db-1"}) groups.Add(failed(host, "refused"));

  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<log::Record> records;
    log::Logger logger(std::make_unique<RecordCapture>(records));
    groups.Log(log::Entry(logger), json);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, log::Level::kInfo);
    EXPECT_EQ(records[1].level, log::Level::kError);
    if (json) {
      EXPECT_EQ(records[0].message, "up 3 days");
      EXPECT_EQ(records[0].fields, (log::Fields{{"count", log::Value::Number(3)},
                                                {"hosts", log::Value::List({"web-1", "web-2", "web-3"})},
                                                {"state", log::Value::Enum(1, "CHANGED")}}));
      EXPECT_EQ(records[1].message, "refused");
      EXPECT_EQ(records[1].fields, (log::Fields{{"count", log::Value::Number(2)},
                                                {"hosts", log::Value::List({"db-1", "db-2"})}}));
    } else {
      EXPECT_EQ(records[0].message, "3 hosts: web-[1-3]\nup 3 days");
      EXPECT_EQ(records[0].fields, (log::Fields{{"state", log::Value::Enum(1, "CHANGED")}}));
      EXPECT_EQ(records[1].message, "2 hosts: db-[1-2]\nrefused");
      EXPECT_EQ(records[1].fields, log::Fields{});
      EXPECT_EQ(records[2].message, "1 host: web-4\nup 3 days");
      EXPECT_EQ(records[2].fields, (log::Fields{{"state", log::Value::Enum(2, "UNCHANGED")}}));
      EXPECT_EQ(records[3].message, "1 host: web-5\nup 4 days");
    }
  }
}

TEST(HostGroupsTest, AnEmptyAnswerIsTheHeaderAlone) {
  HostGroups groups;
  groups.Add(answered("a", ""));
  std::vector<log::Record> records;
  log::Logger logger(std::make_unique<RecordCapture>(records));
  groups.Log(log::Entry(logger), false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "1 host: a");
}

TEST(HostGroupsTest, AddIsSafeFromManyThreads) {
  HostGroups groups;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&groups, t] {
      for (int i = 0; i < 500; ++i) groups.Add(failed("h-" + std::to_string(t * 500 + i), "e" + std::to_string(i % 2)));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<log::Record> records;
  log::Logger logger(std::make_unique<RecordCapture>(records));
  groups.Log(log::Entry(logger), true);
  ASSERT_EQ(records.size(), 2u);
  for (const log::Record& r : records) EXPECT_EQ(r.fields.at("count"), log::Value::Number(2000));
}

}  // namespace
}  // namespace zembrant::fleet
