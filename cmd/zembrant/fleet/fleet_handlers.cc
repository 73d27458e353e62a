// The fleet module's entry: the handlers of `run`, of the four `service`
// subcommands and of `list`, handed to the executable through one exported
// record.
#include "cmd/zembrant/fleet/action_call.h"
#include "cmd/zembrant/fleet/fleet_action.h"
#include "cmd/zembrant/fleet/fleet_command.h"
#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/fleet/list.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"
#include "pkg/common/base/text.h"

namespace zembrant::fleet {
namespace {

// Runs the words as one shell command on every selected server.
base::Status run(command::Command& cmd, const std::vector<std::string>& args) {
  const bool shell = cli::ReadBool(config::Default(), cli::SettingId::kShell);
  ActionCall action = ActionCall::RunCommand(shell ? BuildShellWordList(args) : BuildWordList(args));
  return RunFleetCommand(cmd, action);
}

// Starts, stops, restarts or reports one service on every selected server;
// the command's name says which.
base::Status action(command::Command& cmd, const std::vector<std::string>& args) {
  std::optional<ServiceOperation> operation = ChooseServiceOperation(cmd.Name());
  if (!operation) return base::Fail("no service operation named " + base::Quote(cmd.Name()));
  ActionCall call = ActionCall::Service(*operation, args);
  return RunFleetCommand(cmd, call);
}

}  // namespace
}  // namespace zembrant::fleet

extern "C" [[gnu::visibility("default")]] const zembrant::cli::FleetHandlers zembrant_fleet_handlers = {
    zembrant::cli::kFleetInterface, zembrant::fleet::run, zembrant::fleet::action, zembrant::fleet::ListInstances};
