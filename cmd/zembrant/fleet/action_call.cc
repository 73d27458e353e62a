#include "cmd/zembrant/fleet/action_call.h"

#include <cassert>

#include "proto/portal/client.h"
#include "proto/portal/messages.h"

namespace zembrant::fleet {
namespace {

HostSuccess success(std::string message, portal::State state) {
  int64_t number = static_cast<int64_t>(state);
  std::string name = ::portal::State_IsValid(static_cast<int>(state)) ? portal::StateText(state) : std::string();
  return {std::move(message), number, std::move(name)};
}

}  // namespace

ActionCall ActionCall::RunCommand(std::vector<std::string> words) {
  assert(!words.empty());
  return ActionCall(Kind::kRun, ServiceOperation::kStatus, std::move(words));
}

ActionCall ActionCall::Service(ServiceOperation operation, std::vector<std::string> args) {
  return ActionCall(Kind::kService, operation, std::move(args));
}

base::Result<HostSuccess> ActionCall::Call(portal::PortalClient& client,
                                           const std::shared_ptr<base::Context>& ctx) const {
  if (kind_ == Kind::kRun) {
    portal::CommandRequest request;
    request.set_name(inputs_.front());
    for (size_t i = 1; i < inputs_.size(); ++i) request.add_args(inputs_[i]);
    auto response = client.RunCommand(ctx, request);
    if (!response) return base::Fail(std::move(response.error()));
    return success(response->message(), response->state());
  }

  portal::ServiceRequest request;
  request.set_name(JoinServiceName(inputs_));
  if (operation_ == ServiceOperation::kStatus) {
    auto status = client.ServiceStatus(ctx, request);
    if (!status) return base::Fail(std::move(status.error()));
    return success(FormatStatusLine(status->loadstate(), status->activestate(), status->substate()), status->state());
  }
  auto response = operation_ == ServiceOperation::kStart  ? client.ServiceStart(ctx, request)
                  : operation_ == ServiceOperation::kStop ? client.ServiceStop(ctx, request)
                                                          : client.ServiceRestart(ctx, request);
  if (!response) return base::Fail(std::move(response.error()));
  return success(response->message(), response->state());
}

}  // namespace zembrant::fleet
