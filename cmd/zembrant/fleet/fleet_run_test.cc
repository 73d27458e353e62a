// A fleet run in process: what it owns (the tally, the failure budget, the
// groups, the hosts contacted) comes back as its outcome. Hosts without an
// address fail without being dialled, so no agent is needed.
#include "cmd/zembrant/fleet/fleet_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/zembrant/fleet/test_agents.h"
#include "pkg/common/log/handlers.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::fleet {
namespace {

using ::testing::HasSubstr;

class FleetRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::TLSSettings settings;
    settings.insecure = true;
    auto tls = cloud::SetupTLS(settings);
    ASSERT_TRUE(tls) << tls.error().Text();
    tls_ = *tls;
    log::Default().SetHandler(std::make_unique<RecordCapture>(records_));
  }
  void TearDown() override { log::Default().SetHandler(log::NewTextHandler(2)); }

  FleetRunInputs inputs(size_t hosts, FleetOptions options) {
    FleetRunInputs in;
    in.options = std::move(options);
    in.tls = tls_;
    for (size_t i = 0; i < hosts; ++i) {
      in.instances.push_back(cloud::Instance{"", "", "web-" + std::to_string(i), {}});
    }
    return in;
  }

  const log::Record* find(const std::string& message) const {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const log::Record& r) { return r.message == message; });
    return it == records_.end() ? nullptr : &*it;
  }

  size_t count(log::Level level, const std::string& text) const {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const log::Record& r) {
      return r.level == level && r.message.find(text) != std::string::npos;
    }));
  }

  std::shared_ptr<const cryptoutil::TLSConfig> tls_;
  std::vector<log::Record> records_;
  cli::Interrupts interrupts_;
  ActionCall action_ = ActionCall::RunCommand({"uptime"});
};

TEST_F(FleetRunTest, TheFailureBudgetStopsFurtherHostsAndEveryHostLeftAloneCountsAsFailed) {
  FleetOptions options;
  options.parallel = 1;
  options.max_failures = HostShare{.count = 2};
  options.summary = true;
  FleetRun run(inputs(10, options), action_, interrupts_, std::chrono::steady_clock::now());
  auto contacted = run.Contact(1);
  ASSERT_TRUE(contacted) << contacted.error().Text();
  const cli::FleetOutcome& outcome = *contacted;

  EXPECT_EQ(outcome.failed_hosts, 10u);
  EXPECT_EQ(outcome.interrupted_by, 0);
  EXPECT_EQ(count(log::Level::kError, "instance has no public address"), 3u);
  EXPECT_EQ(count(log::Level::kWarn, "More hosts failed than --max-failures allows"), 1u);
  const log::Record* summary = find("Summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->fields.at("failed").Text(), "3");
  EXPECT_EQ(summary->fields.at("not_contacted").Text(), "7");
}

TEST_F(FleetRunTest, GroupedOutputReplacesTheHostLinesAndTheSummaryCountsTheHosts) {
  FleetOptions options;
  options.group = true;
  options.summary = true;
  FleetRun run(inputs(4, options), action_, interrupts_, std::chrono::steady_clock::now());
  auto contacted = run.Contact(1);
  ASSERT_TRUE(contacted) << contacted.error().Text();
  const cli::FleetOutcome& outcome = *contacted;

  EXPECT_EQ(outcome.failed_hosts, 4u);
  // One block for the four hosts instead of a line each.
  EXPECT_EQ(count(log::Level::kError, "instance has no public address"), 1u);
  const log::Record* group = find("4 hosts: web-[0-3]\ninstance has no public address");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->level, log::Level::kError);
  const log::Record* summary = find("Summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->fields.at("hosts").Text(), "4");
  EXPECT_FALSE(summary->fields.contains("not_contacted"));
}

}  // namespace
}  // namespace zembrant::fleet
