#pragma once

#include <cstddef>
#include <vector>

namespace zembrant::event {

// The cores this thread may run on (its affinity mask), in increasing order;
// empty when the mask cannot be read.
std::vector<int> AllowedCores();

// `cores` split into `groups` runs of neighbours whose sizes differ by at
// most one, the larger ones first. Empty when there are fewer cores than
// groups or no group.
std::vector<std::vector<int>> SplitCores(const std::vector<int>& cores, size_t groups);

}  // namespace zembrant::event
