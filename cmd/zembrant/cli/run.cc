#include "cmd/zembrant/cli/root.h"

namespace zembrant::cli {
namespace {

// Runs the words as one shell command on every selected server.
base::Status run(command::Command& cmd, const std::vector<std::string>& args) {
  (void)cmd;
  (void)args;
  return base::Fail("command not available yet");
}

}  // namespace

std::unique_ptr<command::Command> NewRunCommand() {
  return std::make_unique<command::Command>(command::CommandSpec{
      .use = "run <command to run>",
      .short_description = "Run a shell command on remote servers",
      .example = "  zembrant run whoami\n"
                 "  zembrant run whoami --target \"labels.foo = bar AND labels.environment = staging\"",
      .args = command::AtLeastArgs(1),
      .handler = run,
      .usage_template = command::UsageTemplate::kCommand,
  });
}

}  // namespace zembrant::cli
