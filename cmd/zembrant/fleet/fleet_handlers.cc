// The fleet module's entry: the handlers of `run`, of the four `service`
// subcommands and of `list`, handed to the executable through one exported
// record.
#include <chrono>

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/fleet/action_call.h"
#include "cmd/zembrant/fleet/fleet_action.h"
#include "cmd/zembrant/fleet/fleet_run.h"
#include "cmd/zembrant/fleet/list.h"
#include "pkg/common/base/text.h"
#include "pkg/common/config/store.h"

namespace zembrant::fleet {
namespace {

base::Result<cli::FleetOutcome> contactHosts(const cli::FleetCall& call, const ActionCall& action) {
  const auto start = std::chrono::steady_clock::now();
  auto inputs = PrepareFleetRun(call.cmd);
  if (!inputs) return base::Fail(std::move(inputs.error()));
  FleetRun fleet_run(std::move(*inputs), action, call.interrupts, start);
  return fleet_run.Contact(call.log_fd);
}

// Runs the words as one shell command on every selected server.
base::Result<cli::FleetOutcome> run(const cli::FleetCall& call) {
  const bool shell = cli::ReadBool(config::Default(), cli::SettingId::kShell);
  ActionCall action = ActionCall::RunCommand(shell ? BuildShellWordList(call.args) : BuildWordList(call.args));
  return contactHosts(call, action);
}

// Starts, stops, restarts or reports one service on every selected server;
// the command's name says which.
base::Result<cli::FleetOutcome> action(const cli::FleetCall& call) {
  std::optional<ServiceOperation> operation = ChooseServiceOperation(call.cmd.Name());
  if (!operation) return base::Fail("no service operation named " + base::Quote(call.cmd.Name()));
  ActionCall service_call = ActionCall::Service(*operation, call.args);
  return contactHosts(call, service_call);
}

base::Result<cli::FleetOutcome> list(const cli::FleetCall& call) {
  if (base::Status listed = ListInstances(call.cmd, call.args); !listed) return base::Fail(std::move(listed.error()));
  return cli::FleetOutcome{};
}

}  // namespace
}  // namespace zembrant::fleet

extern "C" [[gnu::visibility("default")]] const zembrant::cli::FleetHandlers zembrant_fleet_handlers = {
    zembrant::cli::kFleetInterface, zembrant::fleet::run, zembrant::fleet::action, zembrant::fleet::list};
