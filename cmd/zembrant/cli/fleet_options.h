#pragma once

#include <cstdint>

#include "pkg/common/base/result.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {

// What the fleet commands' own flags ask of a run: --max-hosts
// (fleet.max-hosts) and --summary (fleet.summary). --strict
// (fleet.strict) is read by ExitStatus, once the command has ended.
struct FleetOptions {
  uint64_t max_hosts = 0;  // 0: no limit
  bool summary = false;
};

// Reads the keys. A --max-hosts that is not a whole number is an error.
base::Result<FleetOptions> ReadFleetOptions(const config::Store& store);

}  // namespace zembrant::cli
