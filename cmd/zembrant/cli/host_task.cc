#include "cmd/zembrant/cli/host_task.h"

#include <fmt/format.h>

#include "pkg/common/base/context.h"
#include "proto/portal/client.h"

namespace zembrant::cli {

void RunHostTask(const cloud::Instance& instance, const HostTaskInputs& inputs) {
  const std::string& address = instance.GetAddress(inputs.use_private);
  log::Entry entry = inputs.logger.WithFields({{"host", instance.Name}, {"address", address}});

  // Without a host part the dial target would be ":1337", which reaches this
  // machine's own port instead of the instance.
  if (address.empty()) {
    entry.Error(inputs.use_private ? "instance has no private address" : "instance has no public address");
    return;
  }

  auto connection = inputs.dial(fmt::format("{}:{}", address, kAgentPort));
  if (!connection) {
    entry.Error(connection.error().Text());
    return;
  }

  portal::PortalClient client(**connection);
  auto ctx = base::Context::WithTimeout(inputs.call_deadline);
  auto outcome = inputs.action->Call(client, ctx);
  if (outcome) {
    entry.WithFields({{"state", log::Value::Enum(outcome->state, outcome->state_name)}}).Info(outcome->message);
  } else {
    entry.Error(outcome.error().Text());
  }
  ctx->Cancel();
  (void)(*connection)->Close();
}

}  // namespace zembrant::cli
