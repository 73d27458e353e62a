#include "pkg/zembrant/fanout/fan_out.h"

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>

#include "pkg/common/base/running_clock.h"
#include "pkg/common/pool/pool.h"
#include "pkg/common/base/open_file_limit.h"
#include "pkg/zembrant/fanout/open_files.h"

namespace zembrant::fanout {
namespace {

// Waits out the pause between two waves; false when the run was stopped
// meanwhile, so that an interrupt is not kept waiting.
bool pauseBetweenWaves(std::chrono::milliseconds pause, const Gate& gate) {
  constexpr std::chrono::milliseconds kStep{50};
  const auto end = std::chrono::steady_clock::now() + pause;
  while (!gate.Halted()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
  return false;
}

// A host's task behind the gate: a host queued before the run was stopped
// is left alone.
pool::Task admitted(Gate& gate, const HostTask& task, cloud::Instance instance) {
  if (!gate.Admit()) co_return;
  co_await task(std::move(instance));
}

void warnOfOpenFileLimit(size_t wanted, const log::Entry& logger) {
  base::OpenFileLimit limit = base::RaiseOpenFileLimit();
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

size_t Plan::Window() const {
  size_t window = std::clamp<size_t>(parallel, 1, kMostHostsAtOnce);
  return wave ? std::min(window, std::max<size_t>(1, *wave)) : window;
}

void SortForWaves(std::vector<cloud::Instance>& instances) {
  std::stable_sort(instances.begin(), instances.end(), [](const cloud::Instance& a, const cloud::Instance& b) {
    return std::tie(a.Name, a.PublicAddress, a.PrivateAddress) < std::tie(b.Name, b.PublicAddress, b.PrivateAddress);
  });
}

void FanOut(std::vector<cloud::Instance> instances, const Plan& plan, Gate& gate, const HostTask& task,
            const pool::Executor& start, const log::Entry& logger) {
  const size_t parallel = std::clamp<size_t>(plan.parallel, 1, kMostHostsAtOnce);
  warnOfOpenFileLimit(std::min(instances.size(), parallel), logger);

  if (!gate.Open()) return;
  // From here on a stop of this process is no host's time.
  base::RunningClock::StartHeartbeat();
  const size_t hosts = instances.size();

  size_t wave = hosts;
  if (plan.wave) {
    SortForWaves(instances);
    wave = std::max<size_t>(1, *plan.wave);
  }
  for (size_t first = 0; first < hosts && !gate.Halted(); first += wave) {
    if (first > 0 && (!pauseBetweenWaves(plan.wave_wait, gate) || gate.Halted())) break;
    const size_t end = std::min(hosts, first + std::min(wave, hosts - first));
    pool::Pool pool(std::min(parallel, end - first), kWaitingHosts, start);
    for (size_t i = first; i < end && !gate.Halted(); ++i) {
      // Submitting fails only on a stopped pool, which this one is not yet.
      (void)pool.Submit(admitted(gate, task, std::move(instances[i])));
    }
    pool.StopAndWait();
  }
}

}  // namespace zembrant::fanout
