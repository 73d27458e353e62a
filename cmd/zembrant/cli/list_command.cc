#include "cmd/zembrant/cli/module_handler.h"
#include "cmd/zembrant/cli/root.h"

namespace zembrant::cli {

// `list` reads the project's inventory, so its handler lives in the fleet
// module with the listing.
std::unique_ptr<command::Command> NewListCommand(Invocation& invocation) {
  return std::make_unique<command::Command>(command::CommandDefinition{
      .use = "list",
      .short_description = "List the instances a target selects, contacting none",
      .example = "  zembrant list\n"
                 "  zembrant list --target 'Labels[\"env\"] == \"prod\"' --use-private-ip",
      .args = command::NoPositionalArgs(),
      .handler = ModuleHandler(invocation, &FleetHandlers::list),
      .usage_template = command::UsageTemplate::kCommand,
  });
}

}  // namespace zembrant::cli
