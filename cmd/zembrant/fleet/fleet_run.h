#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/interrupts.h"
#include "cmd/zembrant/fleet/action_call.h"
#include "cmd/zembrant/fleet/failure_budget.h"
#include "cmd/zembrant/fleet/fleet_options.h"
#include "cmd/zembrant/fleet/host_groups.h"
#include "cmd/zembrant/fleet/output_dir.h"
#include "cmd/zembrant/fleet/run_tally.h"
#include "cmd/zembrant/fleet/stop_gate.h"
#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/zembrant/cloud/instance.h"
#include "pkg/zembrant/fanout/fan_out.h"

namespace zembrant::fleet {

// What a fleet command has in hand before it contacts any host.
struct FleetRunInputs {
  FleetOptions options;
  bool use_private = false;
  bool json = false;
  std::shared_ptr<const cryptoutil::TLSConfig> tls;
  std::vector<cloud::Instance> instances;
  std::optional<OutputDir> output_dir;
};

// What `run` and `action` share before the action is known: reads the
// fleet flags and portal.use-private-ip, sets up TLS, reads --target from
// `cmd`'s own flags, lists and filters the instances, and opens the output
// directory. An error comes back unchanged; no agent has been contacted.
base::Result<FleetRunInputs> PrepareFleetRun(command::Command& cmd);

// One fleet command's contact with its hosts: owns the tally, the stop
// gate, the failure budget, the groups of --group and the count of hosts
// contacted, and ends with the run's outcome.
class FleetRun final : public fanout::Gate {
 public:
  // `start`: when the command began, for the progress line and the summary.
  FleetRun(FleetRunInputs inputs, const ActionCall& action, cli::Interrupts& interrupts,
           std::chrono::steady_clock::time_point start);
  ~FleetRun();
  FleetRun(const FleetRun&) = delete;
  FleetRun& operator=(const FleetRun&) = delete;

  // Contacts every host with the action, each logging its own line (or
  // its outcome joining a group), then logs the groups and the summary
  // asked for. Runs once. `log_fd` is where the log lines go.
  base::Result<cli::FleetOutcome> Contact(int log_fd);

 private:
  bool Open() override;
  bool Halted() const override;
  bool Admit() override;
  void hostEnded(const HostOutcome& outcome);
  base::Status contactHosts(int log_fd);

  FleetRunInputs inputs_;
  const ActionCall& action_;
  cli::Interrupts& interrupts_;
  const std::chrono::steady_clock::time_point start_;
  const log::Entry logger_;
  RunTally tally_;
  StopGate stop_;
  FailureBudget budget_;
  HostGroups groups_;
  bool claimed_ = false;  // the interrupts are recorded in stop_
};

}  // namespace zembrant::fleet
