#include "cmd/zembrant/fleet/fan_out.h"

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>

#include "cmd/zembrant/fleet/failure_budget.h"
#include "cmd/zembrant/fleet/open_files.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "pkg/common/base/running_clock.h"
#include "pkg/common/pool/pool.h"

namespace zembrant::fleet {
namespace {

// Waits out the pause between two waves; false when the run was stopped
// meanwhile, so that an interrupt is not kept waiting.
bool pauseBetweenWaves(std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kStep{50};
  const auto end = std::chrono::steady_clock::now() + pause;
  while (!cli::StopRequested()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
  return false;
}

void warnOfOpenFileLimit(size_t wanted, const log::Entry& logger) {
  OpenFileLimit limit = RaiseOpenFileLimit();
  uint64_t needed = OpenFilesNeeded(wanted);
  if (limit.soft >= needed) return;
  // Connections wait for a free descriptor rather than fail.
  uint64_t spare = needed - wanted;
  uint64_t at_once = limit.soft > spare ? limit.soft - spare : 1;
  logger
      .WithFields({{"limit", std::to_string(limit.soft)},
                   {"needed", std::to_string(needed)},
                   {"at_once", std::to_string(at_once)}})
      .Warn("open file limit is too low for the hosts contacted at once; fewer are contacted at once");
}

}  // namespace

void SortForWaves(std::vector<cloud::Instance>& instances) {
  std::stable_sort(instances.begin(), instances.end(), [](const cloud::Instance& a, const cloud::Instance& b) {
    return std::tie(a.Name, a.PublicAddress, a.PrivateAddress) < std::tie(b.Name, b.PublicAddress, b.PrivateAddress);
  });
}

void FanOut(std::vector<cloud::Instance> instances, const HostTaskInputs& inputs, const FanOutPlan& plan) {
  const size_t parallel = std::clamp<size_t>(plan.parallel, 1, kMostHostsAtOnce);
  warnOfOpenFileLimit(std::min(instances.size(), parallel), inputs.logger);

  if (!cli::EnterFanOut()) return;
  // From here on a stop of this process is no host's time.
  base::RunningClock::StartHeartbeat();
  const size_t hosts = instances.size();

  std::optional<uint64_t> limit;
  if (plan.max_failures) limit = plan.max_failures->Of(hosts);
  FailureBudget budget(limit, inputs.logger);
  HostTaskInputs counted = inputs;
  if (limit) {
    counted.on_done = [&budget, &inputs](const HostOutcome& outcome) {
      budget.Count(outcome.ok);
      if (inputs.on_done) inputs.on_done(outcome);
    };
  }
  auto halted = [&budget] { return cli::StopRequested() || budget.Spent(); };

  size_t wave = hosts;
  if (plan.batch) {
    SortForWaves(instances);
    wave = std::max<size_t>(1, plan.batch->Of(hosts));
  }
  for (size_t first = 0; first < hosts && !halted(); first += wave) {
    if (first > 0 && (!pauseBetweenWaves(plan.batch_wait) || halted())) break;
    const size_t end = std::min(hosts, first + std::min(wave, hosts - first));
    pool::Pool pool(std::min(parallel, end - first), kWaitingHosts);
    for (size_t i = first; i < end && !halted(); ++i) {
      // Submitting fails only on a stopped pool, which this one is not yet.
      (void)pool.Submit([&counted, &budget, instance = std::move(instances[i])] {
        // Queued before a stop or before the budget was spent: its host is
        // left alone.
        if (budget.Spent() || !cli::StartHostTask()) return;
        RunHostTask(instance, counted);
      });
    }
    pool.StopAndWait();
  }
  cli::ReportStoppedFanOut(hosts);
}

}  // namespace zembrant::fleet
