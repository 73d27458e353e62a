#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/action_call.h"
#include "cmd/zembrant/cli/fleet_action.h"
#include "cmd/zembrant/cli/fleet_command.h"

namespace zembrant::cli {
namespace {

// Runs the words as one shell command on every selected server.
base::Status run(command::Command& cmd, const std::vector<std::string>& args) {
  ActionCall action = ActionCall::RunCommand(BuildWordList(args));
  return RunFleetCommand(cmd, action);
}

}  // namespace

std::unique_ptr<command::Command> NewRunCommand() {
  return std::make_unique<command::Command>(command::CommandSpec{
      .use = "run <command to run>",
      .short_description = "Run a shell command on remote servers",
      .example = "  zembrant run whoami\n"
                 "  zembrant run whoami --target 'Labels[\"foo\"] == \"bar\" and Labels[\"environment\"] == \"staging\"'",
      .args = command::AtLeastArgs(1),
      .handler = run,
      .usage_template = command::UsageTemplate::kCommand,
  });
}

}  // namespace zembrant::cli
