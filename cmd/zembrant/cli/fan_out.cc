#include "cmd/zembrant/cli/fan_out.h"

#include <algorithm>
#include <string>

#include "cmd/zembrant/cli/open_files.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "pkg/common/base/running_clock.h"
#include "pkg/common/pool/pool.h"

namespace zembrant::cli {

void FanOut(std::vector<cloud::Instance> instances, const HostTaskInputs& inputs) {
  OpenFileLimit limit = RaiseOpenFileLimit();
  const size_t wanted = std::min(instances.size(), kMostHostsAtOnce);
  uint64_t needed = OpenFilesNeeded(wanted);
  if (limit.soft < needed) {
    // Connections wait for a free descriptor rather than fail.
    uint64_t spare = needed - wanted;
    uint64_t at_once = limit.soft > spare ? limit.soft - spare : 1;
    inputs.logger
        .WithFields({{"limit", std::to_string(limit.soft)},
                     {"needed", std::to_string(needed)},
                     {"at_once", std::to_string(at_once)}})
        .Warn("open file limit is too low for the hosts contacted at once; fewer are contacted at once");
  }

  if (!EnterFanOut()) return;
  // From here on a stop of this process is no host's time.
  base::RunningClock::StartHeartbeat();
  const size_t hosts = instances.size();
  pool::Pool pool(kMostHostsAtOnce, kWaitingHosts);
  for (auto& instance : instances) {
    if (StopRequested()) break;
    // Submitting fails only on a stopped pool, which this one is not yet.
    (void)pool.Submit([&inputs, instance = std::move(instance)] {
      // Queued before a stop: its host is left alone.
      if (!StartHostTask()) return;
      RunHostTask(instance, inputs);
    });
  }
  pool.StopAndWait();
  ReportStoppedFanOut(hosts);
}

}  // namespace zembrant::cli
