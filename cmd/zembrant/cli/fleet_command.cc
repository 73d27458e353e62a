/*
 * Prepares a fleet command and hands it to the fan-out: setting, TLS, target, instance list, then
 * one task per host. Each step that can fail returns before the next begins.
 */
#include "cmd/zembrant/cli/fleet_command.h"

#include <string>

#include "cmd/zembrant/cli/fan_out.h"
#include "cmd/zembrant/cli/host_task.h"
#include "pkg/common/config/store.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::cli {

base::Status RunFleetCommand(command::Command& cmd, const ActionCall& action) {
  const bool use_private = config::Default().ReadBool("portal.use-private-ip");

  auto tls = cloud::SetupTLS();
  if (!tls) return base::Fail(std::move(tls.error()));

  std::string target;
  // Without such a flag the target stays empty and is passed on like that.
  if (const command::Flag* flag = cmd.LookupFlag("target")) target = flag->value_text();

  auto instances = cloud::GetInstances(target);
  if (!instances) return base::Fail(std::move(instances.error()));

  std::shared_ptr<const cryptoutil::TlsConfig> config = *tls;
  HostTaskInputs inputs;
  inputs.use_private = use_private;
  // Copying the shared pointer into the lambda keeps the TLS configuration alive as long as any
  // copy of the dialer.
  inputs.dial = [config](const std::string& address) { return cryptoutil::Dial(address, *config); };
  // Only borrowed; this works because FanOut returns after the last task has ended.
  inputs.action = &action;
  FanOut(std::move(*instances), inputs);
  return base::Ok();
}

}  // namespace zembrant::cli
