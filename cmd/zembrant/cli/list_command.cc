#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/root.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

// `list` reads the project's inventory, so its handler lives in the fleet
// module with the listing.
base::Status list(command::Command& cmd, const std::vector<std::string>& args) {
  // fleet.strict sets list's exit status too.
  if (base::Status booleans = CheckToolBooleans(config::Default()); !booleans) return booleans;
  auto fleet = LoadFleetHandlers();
  if (!fleet) return base::Fail(fleet.error());
  return (*fleet)->list(cmd, args);
}

}  // namespace

std::unique_ptr<command::Command> NewListCommand() {
  return std::make_unique<command::Command>(command::CommandDefinition{
      .use = "list",
      .short_description = "List the instances a target selects, contacting none",
      .example = "  zembrant list\n"
                 "  zembrant list --target 'Labels[\"env\"] == \"prod\"' --use-private-ip",
      .args = command::NoPositionalArgs(),
      .handler = list,
      .usage_template = command::UsageTemplate::kCommand,
  });
}

}  // namespace zembrant::cli
