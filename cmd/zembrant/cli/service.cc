/*
 * Builds a parent command with one subcommand per row of a table, all sharing one handler. The
 * handler turns the subcommand's name back into an operation, combines it with the arguments and
 * returns what RunFleetCommand reports.
 */
#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/action_call.h"
#include "cmd/zembrant/cli/fleet_action.h"
#include "cmd/zembrant/cli/fleet_command.h"
#include "pkg/common/base/text.h"

namespace zembrant::cli {
namespace {

// Starts, stops, restarts or reports one service on every selected server;
// the command's name says which.
base::Status action(command::Command& cmd, const std::vector<std::string>& args) {
  std::optional<ServiceOperation> operation = ChooseServiceOperation(cmd.Name());
  // Reached when a subcommand's name has no matching operation, for instance after a row was added
  // to the table alone.
  if (!operation) return base::Fail("no service operation named " + base::Quote(cmd.Name()));
  ActionCall call = ActionCall::Service(*operation, args);
  return RunFleetCommand(cmd, call);
}

struct ServiceCommand {
  const char* name;
  const char* description;
};

// A new row also needs a name that ChooseServiceOperation accepts, or its command will fail
// whenever it is run.
constexpr ServiceCommand kServiceCommands[] = {
    {"restart", "Restart a service"},
    {"start", "Start a service"},
    {"stop", "Stop a service"},
    {"status", "Return the status of the service"},
};

}  // namespace

std::unique_ptr<command::Command> NewServiceCommand() {
  auto service = std::make_unique<command::Command>(command::CommandSpec{
      .use = "service",
      .short_description = "Manage services",
      .usage_template = command::UsageTemplate::kCommand,
  });
  // The "restart" row yields the use text "restart <servicename>" and the example "zembrant
  // service restart nginx".
  for (const ServiceCommand& sub : kServiceCommands) {
    service->AddCommand(std::make_unique<command::Command>(command::CommandSpec{
        .use = std::string(sub.name) + " <servicename>",
        .short_description = sub.description,
        .example = std::string("  zembrant service ") + sub.name + " nginx",
        .args = command::AtLeastArgs(1),
        .handler = action,
    }));
  }
  return service;
}

}  // namespace zembrant::cli
