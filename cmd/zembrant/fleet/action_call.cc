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

void ActionCall::Call(portal::PortalClient& client, const std::shared_ptr<base::Context>& ctx, Done done) const {
  // What a response of a command or of a service's change is logged as.
  auto answered = [](Done done) {
    return [done = std::move(done)](auto response) mutable {
      if (!response) return done(base::Fail(std::move(response.error())));
      done(success(response->message(), response->state()));
    };
  };
  if (kind_ == Kind::kRun) {
    portal::CommandRequest request;
    request.set_name(inputs_.front());
    for (size_t i = 1; i < inputs_.size(); ++i) request.add_args(inputs_[i]);
    return client.RunCommand(ctx, std::move(request), answered(std::move(done)));
  }

  portal::ServiceRequest request;
  request.set_name(JoinServiceName(inputs_));
  switch (operation_) {
    case ServiceOperation::kStatus:
      return client.ServiceStatus(
          ctx, std::move(request), [done = std::move(done)](base::Result<portal::ServiceStatusResponse> status) mutable {
            if (!status) return done(base::Fail(std::move(status.error())));
            done(success(FormatStatusLine(status->loadstate(), status->activestate(), status->substate()),
                         status->state()));
          });
    case ServiceOperation::kStart:
      return client.ServiceStart(ctx, std::move(request), answered(std::move(done)));
    case ServiceOperation::kStop:
      return client.ServiceStop(ctx, std::move(request), answered(std::move(done)));
    case ServiceOperation::kRestart:
      return client.ServiceRestart(ctx, std::move(request), answered(std::move(done)));
  }
}

}  // namespace zembrant::fleet
