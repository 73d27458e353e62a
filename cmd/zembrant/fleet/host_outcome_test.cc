// The completion hook of the host task, and what the run's tally, summary
// and progress line make of the outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "cmd/zembrant/fleet/host_task.h"
#include "cmd/zembrant/fleet/progress_line.h"
#include "cmd/zembrant/fleet/run_tally.h"
#include "cmd/zembrant/fleet/test_agents.h"

namespace zembrant::fleet {
namespace {

using namespace std::chrono_literals;

class HostOutcomeTest : public ::testing::Test {
 protected:
  std::vector<HostOutcome> run(const cloud::Instance& instance, BlockingDial dial) {
    std::vector<HostOutcome> outcomes;
    auto action = ActionCall::RunCommand({"uptime"});
    HostTaskInputs inputs;
    inputs.dial = Waiting(std::move(dial));
    inputs.action = &action;
    inputs.logger = log::Entry(logger_);
    inputs.call_deadline = 300ms;
    inputs.on_done = [&outcomes](const HostOutcome& outcome) { outcomes.push_back(outcome); };
    RunToEnd(RunHostTask(instance, inputs));
    return outcomes;
  }

  std::vector<log::Record> records_;
  log::Logger logger_{std::make_unique<RecordCapture>(records_)};
  PipeAgents agents_;
};

TEST_F(HostOutcomeTest, CalledOnceOnEveryWayATaskEnds) {
  cloud::Instance host{"203.0.113.7", "10.0.0.7", "web-1", {}};
  struct Case {
    const char* what;
    cloud::Instance instance;
    std::string behaviour;  // empty: the dial fails
    bool ok;
    std::string state;
    std::string error;
  } cases[] = {
      {"success", host, "state=UNCHANGED,message=up", true, "UNCHANGED", ""},
      {"unnamed state", host, "state=7", true, "7", ""},
      {"agent error", host, "error=5:no such unit", false, "", "no such unit"},
      {"deadline", host, "silent", false, "", "context deadline exceeded"},
      {"dial error", host, "", false, "", "dial refused"},
      {"no address", {"", "10.0.0.7", "web-2", {}}, "answer", false, "", "instance has no public address"},
  };
  for (const Case& c : cases) {
    records_.clear();
    BlockingDial dial = c.behaviour.empty()
                      ? BlockingDial([](const std::string&) -> base::Result<std::unique_ptr<rpc::Connection>> {
                          return base::Fail("dial refused");
                        })
                      : agents_.Dial(c.behaviour);
    auto start = std::chrono::steady_clock::now();
    std::vector<HostOutcome> outcomes = run(c.instance, dial);
    ASSERT_EQ(outcomes.size(), 1u) << c.what;
    const HostOutcome& o = outcomes[0];
    EXPECT_EQ(o.host, c.instance.Name) << c.what;
    EXPECT_EQ(o.address, c.instance.PublicAddress) << c.what;
    EXPECT_EQ(o.ok, c.ok) << c.what;
    EXPECT_EQ(o.state, c.state) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_LE(o.duration, std::chrono::steady_clock::now() - start) << c.what;
    // The log line is unchanged by the hook, and comes first.
    ASSERT_EQ(records_.size(), 1u) << c.what;
    EXPECT_EQ(records_[0].level, c.ok ? log::Level::kInfo : log::Level::kError) << c.what;
    if (!c.ok) {
      EXPECT_EQ(records_[0].message, c.error) << c.what;
    }
  }
}

TEST(FoldAddressesTest, OneFailureOnManyHostsReadsTheSame) {
  struct Case {
    const char* text;
    const char* address;
    const char* folded;
  } cases[] = {
      {"dial tcp 127.1.0.2:1337: connect: connection refused", "127.1.0.2",
       "dial tcp ADDRESS: connect: connection refused"},
      {"certificate verify failed: IP address mismatch (the certificate is valid for 127.0.0.9, not 127.0.0.2)",
       "127.0.0.2", "certificate verify failed: IP address mismatch (the certificate is valid for ADDRESS, not ADDRESS)"},
      {"tls handshake with [fd00::7]:1337: timed out after 10s", "fd00::7",
       "tls handshake with [ADDRESS]:1337: timed out after 10s"},
      {"context deadline exceeded", "10.0.0.1", "context deadline exceeded"},
      // Not addresses: version numbers with fewer parts, longer runs of digits.
      {"agent 1.2.3 said no; 1.2.3.4.5 is odd; 1234.1.1.1 too", "", "agent 1.2.3 said no; 1.2.3.4.5 is odd; 1234.1.1.1 too"},
      {"", "10.0.0.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldAddresses(c.text, c.address), c.folded) << c.text;
}

TEST(RunTallyTest, CountsAndSummary) {
  std::vector<log::Record> records;
  log::Logger logger(std::make_unique<RecordCapture>(records));
  RunTally tally(6);
  auto add = [&](const char* host, bool ok, const char* state, std::string error, int ms) {
    tally.Add(HostOutcome{.host = host,
                          .address = std::string("10.0.0.") + host[1],
                          .ok = ok,
                          .state = state,
                          .error = std::move(error),
                          .duration = std::chrono::milliseconds(ms),
                          .state_number = 0,
                          .message = ""});
  };
  add("h1", true, "CHANGED", "", 10);
  add("h2", false, "", "dial tcp 10.0.0.2:1337: refused", 30);
  add("h3", false, "", "dial tcp 10.0.0.3:1337: refused", 20);
  add("h4", false, "", "boom", 2500);
  add("h5", true, "7", "", 5);
  EXPECT_EQ(tally.done(), 5u);
  EXPECT_EQ(tally.ok(), 2u);
  EXPECT_EQ(tally.failed(), 3u);
  EXPECT_EQ(ProgressLine::Text(tally, 2345ms), "5/6 hosts done, 2 ok, 3 failed, 2.3s");

  // The sixth host was contacted but never reported: it did not succeed either.
  tally.LogSummary(log::Entry(logger), 3004ms, 6);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].message, "Summary");
  // Counts are numbers (as JSON shows them); times are seconds beside the
  // slowest: 5, 10, 20, 30 and 2500 ms put the median at 20 ms.
  auto n = [](int64_t v) { return log::Value::Number(v); };
  EXPECT_EQ(records[0].fields, (log::Fields{{"hosts", n(6)},
                                            {"ok", n(2)},
                                            {"failed", n(4)},
                                            {"elapsed", "3.004s"},
                                            {"CHANGED", n(1)},
                                            {"UNCHANGED", n(0)},
                                            {"UNKNOWN", n(0)},
                                            {"7", n(1)},
                                            {"slowest", "h4"},
                                            {"slowest-time", "2.500s"},
                                            {"p50", "0.020s"},
                                            {"p90", "2.500s"},
                                            {"p99", "2.500s"}}));
  EXPECT_EQ(records[1].level, log::Level::kError);
  EXPECT_EQ(records[1].message, "Hosts failed");
  EXPECT_EQ(records[1].fields,
            (log::Fields{{"error", "dial tcp ADDRESS: refused"}, {"count", n(2)}, {"hosts", "h2,h3"}}));
  EXPECT_EQ(records[2].fields, (log::Fields{{"error", "boom"}, {"count", n(1)}, {"hosts", "h4"}}));
}

TEST(RunTallyTest, PercentilesByNearestRank) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<int> ms;
    int p;
    int want;
  } cases[] = {
      {{7}, 50, 7},           {{7}, 99, 7},
      {{1, 2}, 50, 1},        {{1, 2}, 90, 2},
      {{4, 1, 3, 2}, 50, 2},  {{4, 1, 3, 2}, 99, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::chrono::steady_clock::duration> times;
    for (int ms : c.ms) times.emplace_back(milliseconds(ms));
    EXPECT_EQ(Percentile(times, c.p), milliseconds(c.want)) << c.p << " of " << ::testing::PrintToString(c.ms);
  }
  std::vector<std::chrono::steady_clock::duration> hundred;
  for (int i = 100; i >= 1; --i) hundred.emplace_back(milliseconds(i));
  EXPECT_EQ(Percentile(hundred, 50), milliseconds(50));
  EXPECT_EQ(Percentile(hundred, 90), milliseconds(90));
  EXPECT_EQ(Percentile(hundred, 99), milliseconds(99));
}

// A stopped run: the hosts never contacted are neither ok nor failed.
TEST(RunTallyTest, HostsNotContactedAreCountedApart) {
  auto N = [](int64_t v) { return log::Value::Number(v); };
  struct Case {
    size_t contacted;
    log::Fields want;
  };
  const Case cases[] = {
      {4, {{"hosts", N(6)}, {"ok", N(1)}, {"failed", N(3)}, {"not_contacted", N(2)}}},
      {2, {{"hosts", N(6)}, {"ok", N(1)}, {"failed", N(1)}, {"not_contacted", N(4)}}},
      {6, {{"hosts", N(6)}, {"ok", N(1)}, {"failed", N(5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contacted);
    std::vector<log::Record> records;
    log::Logger logger(std::make_unique<RecordCapture>(records));
    RunTally tally(6);
    HostOutcome ok;
    ok.host = "h1";
    ok.ok = true;
    ok.state = "CHANGED";
    tally.Add(ok);
    HostOutcome failed;
    failed.host = "h2";
    failed.error = "boom";
    tally.Add(failed);
    tally.LogSummary(log::Entry(logger), 1s, c.contacted);
    ASSERT_FALSE(records.empty());
    log::Fields counts;
    for (const char* name : {"hosts", "ok", "failed", "not_contacted"}) {
      if (auto it = records[0].fields.find(name); it != records[0].fields.end()) counts.insert_or_assign(name, it->second);
    }
    EXPECT_EQ(counts, c.want);
  }
}

TEST(RunTallyTest, AddIsSafeFromManyThreads) {
  RunTally tally(8000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&tally, t] {
      for (int i = 0; i < 1000; ++i) {
        HostOutcome outcome;
        outcome.host = "h";
        outcome.ok = i % 2 == 0;
        outcome.state = "CHANGED";
        outcome.error = "e" + std::to_string(t);
        tally.Add(outcome);
      }
    });
  }
  std::string last;
  while (tally.done() < 8000) last = ProgressLine::Text(tally, 0ms);
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally.ok(), 4000u);
  EXPECT_EQ(ProgressLine::Text(tally, 0ms), "8000/8000 hosts done, 4000 ok, 4000 failed, 0.0s");
}

}  // namespace
}  // namespace zembrant::fleet
