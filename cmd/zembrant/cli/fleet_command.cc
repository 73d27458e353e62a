#include "cmd/zembrant/cli/fleet_command.h"

#include <string>

#include "cmd/zembrant/cli/fan_out.h"
#include "cmd/zembrant/cli/host_task.h"
#include "pkg/common/config/store.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/engine.h"
#include "pkg/common/rpc/connection.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::cli {

base::Status RunFleetCommand(command::Command& cmd, const ActionCall& action) {
  const bool use_private = config::Default().ReadBool("portal.use-private-ip");

  auto tls = cloud::SetupTLS();
  if (!tls) return base::Fail(std::move(tls.error()));

  std::string target;
  if (const command::Flag* flag = cmd.LookupFlag("target")) target = flag->value_text();

  auto instances = cloud::GetInstances(target);
  if (!instances) return base::Fail(std::move(instances.error()));

  std::shared_ptr<const cryptoutil::TlsConfig> config = *tls;
  HostTaskInputs inputs;
  inputs.use_private = use_private;
  // The engine's loops carry every connection; should not even one loop
  // start, each host task dials on its own thread instead.
  cryptoutil::EngineOptions options;
  options.max_connections = kMostHostsAtOnce;
  auto engine = cryptoutil::Engine::Start(options);
  if (engine) {
    inputs.dial = [config, engine = engine->get()](const std::string& address) {
      return engine->Dial(address, *config);
    };
  } else {
    inputs.dial = [config](const std::string& address) -> base::Result<std::unique_ptr<rpc::Connection>> {
      auto transport = cryptoutil::Dial(address, *config);
      if (!transport) return base::Fail(std::move(transport.error()));
      return std::make_unique<rpc::RpcConnection>(std::move(*transport));
    };
  }
  inputs.action = &action;
  FanOut(std::move(*instances), inputs);
  // Destroying the engine waits for the last connection to close.
  return base::Ok();
}

}  // namespace zembrant::cli
