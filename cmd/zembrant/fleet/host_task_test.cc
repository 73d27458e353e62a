#include "cmd/zembrant/fleet/host_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/zembrant/fleet/test_agents.h"
#include "tests/support/files.h"
#include "pkg/common/base/running_clock.h"

namespace zembrant::fleet {
namespace {

using namespace std::chrono_literals;

// A host task against the agent simulator over in-memory pipes.
class HostTaskTest : public ::testing::Test {
 protected:
  void Run(const cloud::Instance& instance, const ActionCall& action, BlockingDial dial, bool use_private = false,
           std::chrono::milliseconds deadline = 10000ms, const OutputDir* output_dir = nullptr) {
    HostTaskInputs inputs;
    inputs.output_dir = output_dir;
    inputs.use_private = use_private;
    inputs.dial = Waiting(std::move(dial));
    inputs.action = &action;
    inputs.logger = log::Entry(logger_);
    inputs.call_deadline = deadline;
    RunToEnd(RunHostTask(instance, inputs));
  }

  cloud::Instance Host(std::string name = "web-1") {
    return cloud::Instance{"203.0.113.7", "10.0.0.7", std::move(name), {{"env", "prod"}}};
  }

  std::vector<log::Record> records_;
  log::Logger logger_{std::make_unique<RecordCapture>(records_)};
  PipeAgents agents_;
};

TEST_F(HostTaskTest, ASuccessfulCallLogsOneInfoLineWithState) {
  auto action = ActionCall::RunCommand({"uptime"});
  Run(Host(), action, agents_.Dial("state=UNCHANGED,message=up 3 days"));
  ASSERT_EQ(records_.size(), 1u);
  const log::Record& r = records_[0];
  EXPECT_EQ(r.level, log::Level::kInfo);
  EXPECT_EQ(r.message, "up 3 days");
  EXPECT_EQ(r.fields, (log::Fields{{"address", "203.0.113.7"},
                                   {"host", "web-1"},
                                   {"state", log::Value::Enum(2, "UNCHANGED")}}));
  EXPECT_EQ(agents_.Dialled(), std::vector<std::string>{"203.0.113.7:1337"});
  EXPECT_EQ(agents_.record().Path(), "/portal.Portal/RunCommand");
  EXPECT_EQ(agents_.record().Name(), "uptime");
}

TEST_F(HostTaskTest, AnOutputDirectoryGetsTheAnswerAndRefusesUnsafeNames) {
  testsupport::TempDir dir;
  auto out = OutputDir::Open(dir.path() + "/out");
  ASSERT_TRUE(out.has_value());
  auto action = ActionCall::RunCommand({"uptime"});
  Run(Host(), action, agents_.Dial("state=CHANGED,message=up\n3 days"), false, 10000ms, &*out);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "up\n3 days");  // the line as without the directory
  EXPECT_EQ(testsupport::ReadFile(dir.path() + "/out/web-1"), "up\n3 days");

  // Not a safe name: the host is not dialled, and its line says why.
  Run(Host("../web-2"), action, agents_.Dial("answer"), false, 10000ms, &*out);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].level, log::Level::kError);
  EXPECT_EQ(records_[1].message, "host name \"../web-2\" is not a safe file name for --output-dir; host not contacted");
  EXPECT_EQ(agents_.Dialled().size(), 1u);
}

TEST_F(HostTaskTest, ThePrivateAddressIsDialledWhenAsked) {
  auto action = ActionCall::Service(ServiceOperation::kStatus, {"nginx"});
  Run(Host(), action, agents_.Dial("answer"), /*use_private=*/true);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].fields.at("address"), log::Value("10.0.0.7"));
  EXPECT_EQ(agents_.Dialled(), std::vector<std::string>{"10.0.0.7:1337"});
  EXPECT_EQ(records_[0].message, "Loadstate: \"loaded\", Activestate: \"active\", Substate: \"running\"");
}

TEST_F(HostTaskTest, AnAgentErrorIsTheErrorLineWithoutState) {
  auto action = ActionCall::Service(ServiceOperation::kRestart, {"nginx"});
  Run(Host(), action, agents_.Dial("error=5:unit nginx.service not found"));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, log::Level::kError);
  EXPECT_EQ(records_[0].message, "unit nginx.service not found");
  EXPECT_EQ(records_[0].fields, (log::Fields{{"address", "203.0.113.7"}, {"host", "web-1"}}));
}

TEST_F(HostTaskTest, ASilentAgentRunsOutTheDeadlineAndItsConnectionIsClosed) {
  auto action = ActionCall::RunCommand({"sleep", "60"});
  auto start = std::chrono::steady_clock::now();
  Run(Host(), action, agents_.Dial("silent"), false, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, log::Level::kError);
  EXPECT_EQ(records_[0].message, "context deadline exceeded");
  agents_.Join();
  EXPECT_FALSE(agents_.record().End().empty()) << "the agent still holds an open connection";
}

TEST_F(HostTaskTest, ADialErrorIsTheErrorLine) {
  auto action = ActionCall::RunCommand({"uptime"});
  Run(Host(), action, [](const std::string& target) -> base::Result<std::unique_ptr<rpc::Connection>> {
    return base::Fail("dial tcp " + target + ": connect: connection refused");
  });
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, log::Level::kError);
  EXPECT_EQ(records_[0].message, "dial tcp 203.0.113.7:1337: connect: connection refused");
  EXPECT_EQ(records_[0].fields, (log::Fields{{"address", "203.0.113.7"}, {"host", "web-1"}}));
}

// An agent gives up on a handshake that waits for us: a dial that failed
// while this process was stopped is made again, a few times at most; one
// that failed without a stop is the host's error at once.
TEST_F(HostTaskTest, ADialThatFailedWhileTheProcessWasStoppedIsMadeAgain) {
  base::RunningClock::StartHeartbeat();  // as the fan-out does
  auto action = ActionCall::RunCommand({"uptime"});
  struct Case {
    int failures;          // dials that fail before the agent is reached
    bool stopped;          // the process is stopped during each failing dial
    int dials;             // dials made in all
    const char* message;   // the host's line
  };
  const Case cases[] = {
      {1, true, 2, "ran: uptime"},
      {2, true, 3, "ran: uptime"},
      {5, true, 3, "tls handshake with 203.0.113.7:1337: connection closed by peer"},
      {1, false, 1, "tls handshake with 203.0.113.7:1337: connection closed by peer"},
  };
  for (const Case& c : cases) {
    records_.clear();
    int dials = 0;
    BlockingDial agent = agents_.Dial("answer");
    Run(Host(), action, [&](const std::string& target) -> base::Result<std::unique_ptr<rpc::Connection>> {
      if (++dials > c.failures) return agent(target);
      if (c.stopped) base::RunningClock::SkipForTest(20s);
      return base::Fail("tls handshake with " + target + ": connection closed by peer");
    });
    EXPECT_EQ(dials, c.dials) << c.failures;
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].message, c.message);
  }
}

TEST_F(HostTaskTest, AnInstanceWithoutTheChosenAddressIsNeverDialled) {
  auto action = ActionCall::RunCommand({"uptime"});
  struct Case {
    cloud::Instance instance;
    bool use_private;
    const char* message;
  };
  const Case cases[] = {
      {{"", "10.0.0.1", "no-nat", {}}, false, "instance has no public address"},
      {{"203.0.113.1", "", "no-nic", {}}, true, "instance has no private address"},
  };
  for (const Case& c : cases) {
    records_.clear();
    Run(c.instance, action, agents_.Dial("answer"), c.use_private);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].level, log::Level::kError);
    EXPECT_EQ(records_[0].message, c.message);
    EXPECT_EQ(records_[0].fields, (log::Fields{{"address", ""}, {"host", c.instance.Name}}));
  }
  EXPECT_TRUE(agents_.Dialled().empty());
}

}  // namespace
}  // namespace zembrant::fleet
