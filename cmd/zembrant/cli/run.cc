#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/module_handler.h"
#include "cmd/zembrant/cli/run_words_check.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

// Under fleet.strict: no flag of the tool took a word of the command, and
// the command is not empty.
base::Status strictChecks(const Invocation& invocation, command::Command& cmd, const std::vector<std::string>& args) {
  if (!ReadBool(config::Default(), SettingId::kStrict)) return base::Ok();
  if (base::Status words = CheckRunFlagsInCommand(cmd.MergedFlags(), invocation.args); !words) return words;
  return CheckRunCommandNotEmpty(args);
}

}  // namespace

std::unique_ptr<command::Command> NewRunCommand(Invocation& invocation) {
  return std::make_unique<command::Command>(command::CommandDefinition{
      .use = "run <command to run>",
      .short_description = "Run a shell command on remote servers",
      .example = "  zembrant run whoami\n"
                 "  zembrant run whoami --target 'Labels[\"foo\"] == \"bar\" and Labels[\"environment\"] == \"staging\"'",
      .args = command::AtLeastArgs(1),
      .handler = ModuleHandler(invocation, &FleetHandlers::run, strictChecks),
      .usage_template = command::UsageTemplate::kCommand,
  });
}

}  // namespace zembrant::cli
