#include "cmd/zembrant/fleet/action_call.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/common/rpc/invoker.h"
#include "proto/portal/client.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace zembrant::fleet {
namespace {

// Answers every call with fixed response bytes and keeps what it was sent.
class FakeAgent : public rpc::Invoker {
 public:
  base::Status InvokeCodec(const std::shared_ptr<base::Context>&, std::string_view path,
                           rpc::CallCodec& codec) override {
    path_ = path;
    request_.clear();
    if (auto s = codec.EncodeRequest(request_); !s) return s;
    if (error_) return base::Fail(*error_);
    return codec.DecodeResponse(answer_);
  }

  void Answer(const google::protobuf::Message& response) { answer_ = *portal::kPortalEncoding.Marshal(response); }
  void Fail(base::Error error) { error_ = std::move(error); }

  std::string path_;
  std::string request_;
  std::string answer_;
  std::optional<base::Error> error_;
};

class ActionCallTest : public ::testing::Test {
 protected:
  // The fake answers at once, so the outcome is there when Call returns.
  base::Result<HostSuccess> Call(const ActionCall& action) {
    std::optional<base::Result<HostSuccess>> outcome;
    action.Call(client_, ctx_, [&](base::Result<HostSuccess> result) { outcome.emplace(std::move(result)); });
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : base::Fail("no outcome");
  }
  portal::CommandRequest SentCommand() {
    portal::CommandRequest r;
    EXPECT_TRUE(portal::kPortalEncoding.Unmarshal(agent_.request_, r));
    return r;
  }
  portal::ServiceRequest SentService() {
    portal::ServiceRequest r;
    EXPECT_TRUE(portal::kPortalEncoding.Unmarshal(agent_.request_, r));
    return r;
  }

  FakeAgent agent_;
  portal::PortalClient client_{agent_};
  std::shared_ptr<base::Context> ctx_ = base::Context::WithCancel();
};

TEST_F(ActionCallTest, RunSendsTheFirstWordAsNameAndTheRestAsArgs) {
  portal::CommandResponse answer;
  answer.set_state(portal::CHANGED);
  answer.set_message(" 10:00 up 3 days\nsecond line\n");
  agent_.Answer(answer);

  auto outcome = Call(ActionCall::RunCommand(BuildWordList({"ls  -la", "/tmp"})));
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_EQ(agent_.path_, "/portal.Portal/RunCommand");
  portal::CommandRequest sent = SentCommand();
  EXPECT_EQ(sent.name(), "ls");
  EXPECT_EQ(std::vector<std::string>(sent.args().begin(), sent.args().end()),
            (std::vector<std::string>{"", "-la", "/tmp"}));
  EXPECT_EQ(outcome->message, " 10:00 up 3 days\nsecond line\n");
  EXPECT_EQ(outcome->state, 1);
  EXPECT_EQ(outcome->state_name, "CHANGED");
}

TEST_F(ActionCallTest, LeadingBlankSendsAnEmptyName) {
  agent_.Answer(portal::CommandResponse());
  auto outcome = Call(ActionCall::RunCommand(BuildWordList({" uptime"})));
  ASSERT_TRUE(outcome);
  portal::CommandRequest sent = SentCommand();
  EXPECT_EQ(sent.name(), "");
  EXPECT_EQ(std::vector<std::string>(sent.args().begin(), sent.args().end()), std::vector<std::string>{"uptime"});
  EXPECT_EQ(outcome->message, "");
  EXPECT_EQ(outcome->state, 0);
  EXPECT_EQ(outcome->state_name, "UNKNOWN");
}

TEST_F(ActionCallTest, EachServiceOperationCallsItsMethodWithTheJoinedName) {
  struct Case {
    ServiceOperation operation;
    const char* path;
  };
  for (const Case& c : {Case{ServiceOperation::kStart, "/portal.Portal/ServiceStart"},
                        Case{ServiceOperation::kStop, "/portal.Portal/ServiceStop"},
                        Case{ServiceOperation::kRestart, "/portal.Portal/ServiceRestart"}}) {
    portal::ServiceResponse answer;
    answer.set_state(portal::UNCHANGED);
    answer.set_message(std::string("done ") + c.path);
    agent_.Answer(answer);
    auto outcome = Call(ActionCall::Service(c.operation, {"nginx", "extra"}));
    ASSERT_TRUE(outcome) << c.path;
    EXPECT_EQ(agent_.path_, c.path);
    EXPECT_EQ(SentService().name(), "nginx extra");
    EXPECT_EQ(outcome->message, std::string("done ") + c.path);
    EXPECT_EQ(outcome->state, 2);
    EXPECT_EQ(outcome->state_name, "UNCHANGED");
  }
}

TEST_F(ActionCallTest, StatusFormatsTheThreeStates) {
  portal::ServiceStatusResponse answer;
  answer.set_state(portal::UNCHANGED);
  answer.set_loadstate("loaded");
  answer.set_activestate("active");
  answer.set_substate("running");
  agent_.Answer(answer);
  auto outcome = Call(ActionCall::Service(ServiceOperation::kStatus, {"nginx"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(agent_.path_, "/portal.Portal/ServiceStatus");
  EXPECT_EQ(SentService().name(), "nginx");
  EXPECT_EQ(outcome->message, "Loadstate: \"loaded\", Activestate: \"active\", Substate: \"running\"");
  EXPECT_EQ(outcome->state_name, "UNCHANGED");
}

TEST_F(ActionCallTest, StatusWithEveryFieldAtItsDefault) {
  agent_.Answer(portal::ServiceStatusResponse());
  auto outcome = Call(ActionCall::Service(ServiceOperation::kStatus, {"nginx"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "Loadstate: \"\", Activestate: \"\", Substate: \"\"");
  EXPECT_EQ(outcome->state, 0);
  EXPECT_EQ(outcome->state_name, "UNKNOWN");
}

TEST_F(ActionCallTest, AStateWithoutANameKeepsItsNumber) {
  portal::CommandResponse answer;
  answer.set_state(static_cast<portal::State>(7));
  agent_.Answer(answer);
  auto outcome = Call(ActionCall::RunCommand({"true"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, 7);
  EXPECT_EQ(outcome->state_name, "");
}

TEST_F(ActionCallTest, TheCallsErrorComesBackUnchanged) {
  agent_.Fail(base::Error::WithClass("rpc", base::Error("permission denied")));
  auto outcome = Call(ActionCall::Service(ServiceOperation::kRestart, {"nginx"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "rpc: permission denied");
}

TEST_F(ActionCallTest, TextThatIsNotUtf8FailsTheCall) {
  agent_.Answer(portal::CommandResponse());
  auto outcome = Call(ActionCall::RunCommand({"echo", "\xff"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(agent_.request_, "");
}

}  // namespace
}  // namespace zembrant::fleet
