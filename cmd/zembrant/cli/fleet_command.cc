#include "cmd/zembrant/cli/fleet_command.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/zembrant/cli/exit_status.h"
#include "cmd/zembrant/cli/fan_out.h"
#include "cmd/zembrant/cli/fleet_options.h"
#include "cmd/zembrant/cli/host_task.h"
#include "cmd/zembrant/cli/progress_line.h"
#include "cmd/zembrant/cli/root.h"
#include "cmd/zembrant/cli/run_tally.h"
#include "pkg/common/config/store.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::cli {

base::Status RunFleetCommand(command::Command& cmd, const ActionCall& action) {
  const auto start = std::chrono::steady_clock::now();
  auto options = ReadFleetOptions();
  if (!options) return base::Fail(std::move(options.error()));
  const bool use_private = config::Default().ReadBool("portal.use-private-ip");

  auto tls = cloud::SetupTLS();
  if (!tls) return base::Fail(std::move(tls.error()));

  std::string target;
  if (const command::Flag* flag = cmd.LookupFlag("target")) target = flag->value_text();

  auto instances = cloud::GetInstances(target);
  if (!instances) return base::Fail(std::move(instances.error()));
  if (options->max_hosts > 0 && instances->size() > options->max_hosts) {
    return base::Fail(fmt::format("the target selects {} instances, more than --max-hosts allows ({})",
                                  instances->size(), options->max_hosts));
  }
  RunTally tally(instances->size());

  std::shared_ptr<const cryptoutil::TlsConfig> config = *tls;
  HostTaskInputs inputs;
  inputs.use_private = use_private;
  inputs.dial = [config](const std::string& address) { return cryptoutil::Dial(address, *config); };
  inputs.action = &action;
  inputs.on_done = [&tally](const HostOutcome& outcome) { tally.Add(outcome); };
  {
    std::optional<ProgressLine> progress;
    if (ProgressLine::Wanted(LogOutputFd())) progress.emplace(tally, 2, start);
    FanOut(std::move(*instances), inputs);
  }
  NoteFailedHosts(tally.hosts() - tally.ok());
  if (options->summary) tally.LogSummary(inputs.logger, std::chrono::steady_clock::now() - start);
  return base::Ok();
}

}  // namespace zembrant::cli
