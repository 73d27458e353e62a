#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/run_words_check.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

base::Status run(command::Command& cmd, const std::vector<std::string>& args) {
  const config::Store& store = config::Default();
  if (base::Status booleans = CheckToolBooleans(store); !booleans) return booleans;
  if (ReadBool(store, SettingId::kStrict)) {
    if (base::Status words = CheckRunFlagsInCommand(cmd.MergedFlags(), ProcessArgs()); !words) return words;
    if (base::Status empty = CheckRunCommandNotEmpty(args); !empty) return empty;
  }
  auto fleet = LoadFleetHandlers();
  if (!fleet) return base::Fail(fleet.error());
  return (*fleet)->run(cmd, args);
}

}  // namespace

std::unique_ptr<command::Command> NewRunCommand() {
  return std::make_unique<command::Command>(command::CommandDefinition{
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
