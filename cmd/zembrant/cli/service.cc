#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/run_words_check.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

// The four subcommands share one handler, which tells them apart by name.
base::Status action(command::Command& cmd, const std::vector<std::string>& args) {
  const config::Store& store = config::Default();
  if (base::Status booleans = CheckToolBooleans(store); !booleans) return booleans;
  if (ReadBool(store, SettingId::kStrict)) {
    if (base::Status empty = CheckServiceNameNotEmpty(args); !empty) return empty;
  }
  auto fleet = LoadFleetHandlers();
  if (!fleet) return base::Fail(fleet.error());
  return (*fleet)->action(cmd, args);
}

struct ServiceCommand {
  const char* name;
  const char* description;
};

constexpr ServiceCommand kServiceCommands[] = {
    {"restart", "Restart a service"},
    {"start", "Start a service"},
    {"stop", "Stop a service"},
    {"status", "Return the status of the service"},
};

}  // namespace

std::unique_ptr<command::Command> NewServiceCommand() {
  auto service = std::make_unique<command::Command>(command::CommandDefinition{
      .use = "service",
      .short_description = "Manage services",
      .usage_template = command::UsageTemplate::kCommand,
  });
  for (const ServiceCommand& sub : kServiceCommands) {
    service->AddCommand(std::make_unique<command::Command>(command::CommandDefinition{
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
