#include "cmd/zembrant/cli/root.h"

#include "cmd/zembrant/cli/module_handler.h"
#include "cmd/zembrant/cli/run_words_check.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

// Under fleet.strict: the unit's name is not empty.
base::Status strictChecks(const Invocation&, command::Command&, const std::vector<std::string>& args) {
  if (!ReadBool(config::Default(), SettingId::kStrict)) return base::Ok();
  return CheckServiceNameNotEmpty(args);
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

std::unique_ptr<command::Command> NewServiceCommand(Invocation& invocation) {
  auto service = std::make_unique<command::Command>(command::CommandDefinition{
      .use = "service",
      .short_description = "Manage services",
      .usage_template = command::UsageTemplate::kCommand,
  });
  // The four subcommands share one handler, which tells them apart by name.
  for (const ServiceCommand& sub : kServiceCommands) {
    service->AddCommand(std::make_unique<command::Command>(command::CommandDefinition{
        .use = std::string(sub.name) + " <servicename>",
        .short_description = sub.description,
        .example = std::string("  zembrant service ") + sub.name + " nginx",
        .args = command::AtLeastArgs(1),
        .handler = ModuleHandler(invocation, &FleetHandlers::action, strictChecks),
    }));
  }
  return service;
}

}  // namespace zembrant::cli
