#pragma once

#include <vector>

#include "cmd/zembrant/cli/host_task.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cli {

inline constexpr size_t kMostHostsAtOnce = 1000;
inline constexpr size_t kWaitingHosts = 10000;

// Runs one host task per instance, in the order of the list, on a worker
// pool of at most kMostHostsAtOnce workers and a queue of kWaitingHosts, and
// returns once the last task has ended. Warns once when the open-file limit
// cannot hold that many connections, naming how many it can; hosts then
// wait for a free descriptor.
void FanOut(std::vector<cloud::Instance> instances, const HostTaskInputs& inputs);

}  // namespace zembrant::cli
