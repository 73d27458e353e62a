#include "cmd/zembrant/cli/module_handler.h"

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {

command::Handler ModuleHandler(Invocation& invocation, FleetHandler FleetHandlers::* entry, FrontChecks checks) {
  return [&invocation, entry, checks](command::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    // fleet.strict sets every such command's exit status.
    if (base::Status booleans = CheckToolBooleans(config::Default()); !booleans) return booleans;
    if (checks != nullptr) {
      if (base::Status checked = checks(invocation, cmd, args); !checked) return checked;
    }
    auto fleet = LoadFleetHandlers();
    if (!fleet) return base::Fail(fleet.error());
    auto outcome = ((*fleet)->*entry)(FleetCall{cmd, args, invocation.interrupts, invocation.LogOutputFd()});
    if (!outcome) return base::Fail(std::move(outcome.error()));
    invocation.outcome = *outcome;
    return base::Ok();
  };
}

}  // namespace zembrant::cli
