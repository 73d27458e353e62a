#include "cmd/zembrant/fleet/fleet_run.h"

#include <malloc.h>

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/fleet/fleet_settings.h"
#include "cmd/zembrant/fleet/host_task.h"
#include "cmd/zembrant/fleet/progress_line.h"
#include "pkg/common/config/store.h"
#include "pkg/common/event/loop.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"
#include "pkg/zembrant/fanout/connections.h"

namespace zembrant::fleet {
namespace {

std::optional<uint64_t> failureLimit(const FleetOptions& options, size_t hosts) {
  if (!options.max_failures) return std::nullopt;
  return options.max_failures->Of(hosts);
}

fanout::Plan planOf(const FleetOptions& options, size_t hosts) {
  fanout::Plan plan{.parallel = static_cast<size_t>(options.parallel), .wave_wait = options.batch_wait};
  if (options.batch) plan.wave = std::max<uint64_t>(1, options.batch->Of(hosts));
  return plan;
}

}  // namespace

base::Result<FleetRunInputs> PrepareFleetRun(command::Command& cmd) {
  const config::Store& store = config::Default();
  FleetRunInputs inputs;
  auto options = ReadFleetOptions(store);
  if (!options) return base::Fail(std::move(options.error()));
  inputs.options = std::move(*options);
  inputs.use_private = cli::ReadBool(store, cli::SettingId::kUsePrivateIP);

  auto tls = cloud::SetupTLS(ReadTLSSettings(store));
  if (!tls) return base::Fail(std::move(tls.error()));
  inputs.tls = *tls;

  const std::string target = cli::FlagText(cmd, cli::SettingId::kTarget);
  auto inventory = ReadInventorySettings(store, cli::CredentialsHomeDirectory());
  if (!inventory) return base::Fail(std::move(inventory.error()));
  auto instances = cloud::GetInstances(*inventory, target);
  if (!instances) return base::Fail(std::move(instances.error()));
  const uint64_t max_hosts = inputs.options.max_hosts;
  if (max_hosts > 0 && instances->size() > max_hosts) {
    return base::Fail(fmt::format("the target selects {} instances, more than --max-hosts allows ({})",
                                  instances->size(), max_hosts));
  }
  inputs.instances = std::move(*instances);
  // Made before any host is contacted: a directory that cannot be had is
  // the command's error, not every host's.
  if (!inputs.options.output_dir.empty()) {
    auto opened = OutputDir::Open(inputs.options.output_dir);
    if (!opened) return base::Fail(std::move(opened.error()));
    inputs.output_dir.emplace(std::move(*opened));
  }
  inputs.json = cli::ReadBool(store, cli::SettingId::kJSON);
  return inputs;
}

FleetRun::FleetRun(FleetRunInputs inputs, const ActionCall& action, cli::Interrupts& interrupts,
                   std::chrono::steady_clock::time_point start)
    : inputs_(std::move(inputs)),
      action_(action),
      interrupts_(interrupts),
      start_(start),
      tally_(inputs_.instances.size()),
      budget_(failureLimit(inputs_.options, inputs_.instances.size()), logger_) {}

FleetRun::~FleetRun() {
  if (claimed_) interrupts_.Release();
}

bool FleetRun::Open() {
  interrupts_.Claim(stop_.InterruptSlot());
  claimed_ = true;
  return true;
}

bool FleetRun::Halted() const { return stop_.StopRequested() || budget_.Spent(); }

bool FleetRun::Admit() { return !budget_.Spent() && stop_.StartHostTask(); }

void FleetRun::hostEnded(const HostOutcome& outcome) {
  budget_.Count(outcome.ok);
  tally_.Add(outcome);
  if (inputs_.options.group) groups_.Add(outcome);
}

base::Result<cli::FleetOutcome> FleetRun::Contact(int log_fd) {
  base::Status contacted = contactHosts(log_fd);
  // Once the last connection has closed: an interrupt from here on ends
  // the process at once, there being nothing left to wait for.
  if (claimed_) interrupts_.Release();
  claimed_ = false;
  if (!contacted) return base::Fail(std::move(contacted.error()));
  return cli::FleetOutcome{.failed_hosts = tally_.hosts() - tally_.ok(), .interrupted_by = stop_.Interrupted()};
}

base::Status FleetRun::contactHosts(int log_fd) {
  // Large answers pass through buffers that live for one call. With the
  // allocator's sliding threshold they would stay in the heaps of the
  // threads that freed them last; mapped on their own, a freed one goes
  // back to the system at once, so that memory stays near what the
  // connections' receive budget allows.
  static std::once_flag mapped_large;
  std::call_once(mapped_large, [] { ::mallopt(M_MMAP_THRESHOLD, 64 << 10); });
  const FleetOptions& options = inputs_.options;
  const size_t hosts = tally_.hosts();
  const fanout::Plan plan = planOf(options, hosts);
  // Destroyed last: waits for the last connection to close.
  auto connections = fanout::Connections::Open(inputs_.tls, plan.Window());
  if (!connections) return base::Fail(std::move(connections.error()));

  HostTaskInputs task;
  task.use_private = inputs_.use_private;
  task.dial = connections->Dial();
  task.action = &action_;
  task.logger = logger_;
  task.call_deadline = options.timeout;
  task.output_dir = inputs_.output_dir ? &*inputs_.output_dir : nullptr;
  task.log_lines = !options.group;
  task.keep_message = options.group;
  task.on_done = [this](const HostOutcome& outcome) { hostEnded(outcome); };
  // The hosts' lines, files and tally, off the connections' loops, on a
  // loop of their own: output that blocks holds up those steps and the
  // hosts waiting for them, not the network. Without it they run on the
  // connections' loops.
  auto lines = event::LoopGroup::Start(1);
  if (lines) {
    task.report_on = [loop = &(*lines)->at(0)](std::move_only_function<void()> step) { loop->Post(std::move(step)); };
  }
  {
    std::optional<ProgressLine> progress;
    if (ProgressLine::Wanted(log_fd)) progress.emplace(tally_, 2, start_);
    fanout::FanOut(
        std::move(inputs_.instances), plan, *this,
        [&task](cloud::Instance instance) { return RunHostTask(std::move(instance), task); }, connections->Start(),
        logger_);
    if (claimed_) stop_.ReportStopped(hosts);
  }
  if (options.group) groups_.Log(logger_, inputs_.json);
  if (options.summary) {
    tally_.LogSummary(logger_, std::chrono::steady_clock::now() - start_, stop_.HostTasksStarted());
  }
  return base::Ok();
}

}  // namespace zembrant::fleet
