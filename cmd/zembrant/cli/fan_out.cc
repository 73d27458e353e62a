#include "cmd/zembrant/cli/fan_out.h"

#include <algorithm>
#include <string>

#include "cmd/zembrant/cli/open_files.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "pkg/common/pool/pool.h"

namespace zembrant::cli {

void FanOut(std::vector<cloud::Instance> instances, const HostTaskInputs& inputs) {
  OpenFileLimit limit = RaiseOpenFileLimit();
  uint64_t needed = OpenFilesNeeded(std::min(instances.size(), kMostHostsAtOnce));
  if (limit.soft < needed) {
    inputs.logger
        .WithFields({{"limit", std::to_string(limit.soft)}, {"needed", std::to_string(needed)}})
        .Warn("open file limit is too low for the hosts contacted at once; hosts beyond it fail to connect");
  }

  if (!EnterFanOut()) return;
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
