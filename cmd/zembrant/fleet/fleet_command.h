#pragma once

#include "cmd/zembrant/fleet/action_call.h"
#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

namespace zembrant::fleet {

// What `run` and `action` share once the action is known: reads the fleet
// flags and portal.use-private-ip, sets up TLS, reads --target from `cmd`'s
// own flags, lists and filters the instances, and contacts every one of them with
// `action`. An error of those preparation steps comes back unchanged before
// any agent is contacted; afterwards the result is success whatever the
// hosts did, each of which logged its own line.
base::Status RunFleetCommand(command::Command& cmd, const ActionCall& action);

}  // namespace zembrant::fleet
