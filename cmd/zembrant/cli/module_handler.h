#pragma once

#include <string>
#include <vector>

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/invocation.h"
#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

namespace zembrant::cli {

// What the front end checks of a fleet command before loading the module
// (the strict command-line checks, say); none when null.
using FrontChecks = base::Status (*)(const Invocation& invocation, command::Command& cmd,
                                     const std::vector<std::string>& args);

// The handler of a command the fleet module serves: checks the tool's
// boolean keys and then `checks`, loads the module, calls its `entry` and
// keeps the outcome in `invocation` for the exit status. An error of any
// step is the command's.
command::Handler ModuleHandler(Invocation& invocation, FleetHandler FleetHandlers::* entry,
                               FrontChecks checks = nullptr);

}  // namespace zembrant::cli
