/*
 * Reads the calling thread's affinity mask into a core list and cuts such a list into contiguous
 * runs, reporting failure as an empty result.
 */
#include "pkg/common/event/core_groups.h"

#include <sched.h>

namespace zembrant::event {

std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  }
  return cores;
}

std::vector<std::vector<int>> SplitCores(const std::vector<int>& cores, size_t groups) {
  if (groups == 0 || cores.size() < groups) return {};
  std::vector<std::vector<int>> split(groups);
  // Seven cores in three groups give base 2 and larger 1, so sizes 3, 2, 2 starting at 0, 3, 5.
  const size_t base = cores.size() / groups;
  const size_t larger = cores.size() % groups;
  size_t next = 0;
  for (size_t g = 0; g < groups; ++g) {
    size_t size = base + (g < larger ? 1 : 0);
    split[g].assign(cores.begin() + static_cast<std::ptrdiff_t>(next),
                    cores.begin() + static_cast<std::ptrdiff_t>(next + size));
    next += size;
  }
  return split;
}

}  // namespace zembrant::event
