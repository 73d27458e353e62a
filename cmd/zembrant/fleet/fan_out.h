#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "cmd/zembrant/fleet/fleet_values.h"
#include "cmd/zembrant/fleet/host_task.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::fleet {

inline constexpr size_t kMostHostsAtOnce = 1000;
inline constexpr size_t kWaitingHosts = 10000;

// How the hosts of one command are taken: how many at once, in waves or
// not, and when to stop contacting further hosts.
struct FanOutPlan {
  size_t parallel = kMostHostsAtOnce;  // 1 to kMostHostsAtOnce
  // Waves of this many hosts (of the selection's share), taken in the order
  // of their names; a wave starts once every host of the one before has
  // ended, and `batch_wait` after it. None: one wave, in the list's order.
  std::optional<HostShare> batch;
  std::chrono::milliseconds batch_wait{0};
  // Once more hosts than this (of the selection's share) have failed, no
  // further host is contacted. None: no limit.
  std::optional<HostShare> max_failures;
};

// Runs one host task per instance on a worker pool of at most
// `plan.parallel` workers (a sliding window: a host starts when another
// ends) and a queue of kWaitingHosts, and returns once the last task has
// ended. Warns once when the open-file limit cannot hold that many
// connections, naming how many it can; hosts then wait for a free
// descriptor. A host left alone (after an interrupt, or once the failure
// budget is spent) is not counted by HostTasksStarted.
void FanOut(std::vector<cloud::Instance> instances, const HostTaskInputs& inputs, const FanOutPlan& plan = {});

// The order --batch takes hosts in: by name, then by address, so that a
// rollout is the same from run to run whatever the listing's order.
void SortForWaves(std::vector<cloud::Instance>& instances);

}  // namespace zembrant::fleet
