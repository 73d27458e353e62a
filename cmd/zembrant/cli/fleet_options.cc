#include "cmd/zembrant/cli/fleet_options.h"

#include <charconv>
#include <memory>
#include <string>

#include "pkg/common/base/text.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {
namespace {

struct FleetFlag {
  const char* name;
  const char* key;
  bool is_bool;
  const char* default_text;
  const char* help;
};

constexpr FleetFlag kFleetFlags[] = {
    {"max-hosts", "fleet.max-hosts", false, "0", "Most hosts the target may select; more is an error (0: no limit)"},
    {"summary", "fleet.summary", true, "false", "Log a summary of the hosts' outcomes at the end"},
    {"strict", "fleet.strict", true, "false", "Exit with status 1 when the command fails, 2 when a host fails"},
};

std::vector<command::Command*> fleetCommands(command::Command& root) {
  std::vector<command::Command*> out;
  if (command::Command* run = root.FindChild("run")) out.push_back(run);
  if (command::Command* service = root.FindChild("service")) {
    for (const auto& sub : service->Commands()) {
      if (!sub->IsGroup()) out.push_back(sub.get());
    }
  }
  return out;
}

}  // namespace

void AddFleetFlags(command::Command& root) {
  std::vector<command::Command*> commands = fleetCommands(root);
  for (const FleetFlag& fleet_flag : kFleetFlags) {
    auto flag = std::make_shared<command::Flag>(fleet_flag.name, '\0', fleet_flag.is_bool, fleet_flag.default_text,
                                                fleet_flag.help);
    for (command::Command* cmd : commands) cmd->Flags().AddShared(flag);
    config::Default().Bind(fleet_flag.key, config::FlagBinding{
                                         .changed = [flag] { return flag->changed(); },
                                         .value = [flag] { return flag->value_text(); },
                                         .is_bool = fleet_flag.is_bool,
                                     });
  }
}

base::Result<FleetOptions> ReadFleetOptions() {
  const config::Store& store = config::Default();
  FleetOptions options;
  std::string max_hosts = store.ReadText("fleet.max-hosts");
  if (!max_hosts.empty()) {
    const char* end = max_hosts.data() + max_hosts.size();
    auto [at, error] = std::from_chars(max_hosts.data(), end, options.max_hosts);
    if (error != std::errc() || at != end) {
      return base::Fail("invalid --max-hosts " + base::Quote(max_hosts) + ": not a whole number of hosts");
    }
  }
  options.summary = store.ReadBool("fleet.summary");
  options.strict = store.ReadBool("fleet.strict");
  return options;
}

}  // namespace zembrant::cli
