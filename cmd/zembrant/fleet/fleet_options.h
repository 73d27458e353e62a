#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/zembrant/fleet/fleet_values.h"
#include "pkg/common/base/result.h"
#include "pkg/common/config/store.h"
#include "pkg/zembrant/fanout/fan_out.h"

namespace zembrant::fleet {

// --parallel takes 1 to the most the fan-out runs at once.
inline constexpr uint64_t kMostParallel = fanout::kMostHostsAtOnce;
inline constexpr std::chrono::seconds kDefaultCallDeadline{10};

// What the fleet commands' own flags ask of a run: --max-hosts
// (fleet.max-hosts), --summary (fleet.summary) and the rollout's shape
// (fleet.parallel, fleet.batch, fleet.batch-wait, fleet.max-failures,
// fleet.timeout) and output (fleet.group, fleet.output-dir). --strict
// (fleet.strict) is read by ExitStatus, once the command has ended.
struct FleetOptions {
  uint64_t max_hosts = 0;  // 0: no limit
  bool summary = false;
  uint64_t parallel = kMostParallel;  // hosts in flight at once
  std::optional<HostShare> batch;     // none: one wave of every host
  std::chrono::milliseconds batch_wait{0};
  std::optional<HostShare> max_failures;  // none: no budget
  std::chrono::milliseconds timeout = kDefaultCallDeadline;
  bool group = false;
  std::string output_dir;  // empty: none
};

// Reads the keys. A value out of its range is an error naming the flag and
// what it accepts.
base::Result<FleetOptions> ReadFleetOptions(const config::Store& store);

}  // namespace zembrant::fleet
