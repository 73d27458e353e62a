#pragma once

#include <cstdint>

#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

namespace zembrant::cli {

// The settings only the fleet commands have, each a flag of theirs with a
// key in the "fleet" section: --max-hosts (fleet.max-hosts), --summary
// (fleet.summary) and --strict (fleet.strict).
struct FleetOptions {
  uint64_t max_hosts = 0;  // 0: no limit
  bool summary = false;
  bool strict = false;
};

// Adds the three flags to `run` and to every `service` subcommand below
// `root` (one record each, shared by all of them, so that a key reads the
// flag of whichever command runs) and binds their keys. Done once by
// Execute, after the commands exist.
void AddFleetFlags(command::Command& root);

// Reads the three keys. A --max-hosts that is not a whole number is an error.
base::Result<FleetOptions> ReadFleetOptions();

}  // namespace zembrant::cli
