#include "cmd/zembrant/cli/fleet_command.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/zembrant/cli/exit_status.h"
#include "cmd/zembrant/cli/fan_out.h"
#include "cmd/zembrant/cli/fleet_options.h"
#include "cmd/zembrant/cli/fleet_settings.h"
#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/cli/host_groups.h"
#include "cmd/zembrant/cli/host_task.h"
#include "cmd/zembrant/cli/output_dir.h"
#include "cmd/zembrant/cli/progress_line.h"
#include "cmd/zembrant/cli/root.h"
#include "cmd/zembrant/cli/run_tally.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "pkg/common/config/store.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/engine/engine.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/connection.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/setup_tls.h"

namespace zembrant::cli {

base::Status RunFleetCommand(command::Command& cmd, const ActionCall& action) {
  const auto start = std::chrono::steady_clock::now();
  const config::Store& store = config::Default();
  auto options = ReadFleetOptions(store);
  if (!options) return base::Fail(std::move(options.error()));
  const bool use_private = ReadBool(store, SettingId::kUsePrivateIP);

  auto tls = cloud::SetupTLS(ReadTLSSettings(store));
  if (!tls) return base::Fail(std::move(tls.error()));

  const std::string target = FlagText(cmd, SettingId::kTarget);
  auto inventory = ReadInventorySettings(store, CredentialsHomeDirectory());
  if (!inventory) return base::Fail(std::move(inventory.error()));
  auto instances = cloud::GetInstances(*inventory, target);
  if (!instances) return base::Fail(std::move(instances.error()));
  if (options->max_hosts > 0 && instances->size() > options->max_hosts) {
    return base::Fail(fmt::format("the target selects {} instances, more than --max-hosts allows ({})",
                                  instances->size(), options->max_hosts));
  }
  // Made before any host is contacted: a directory that cannot be had is
  // the command's error, not every host's.
  std::optional<OutputDir> output_dir;
  if (!options->output_dir.empty()) {
    auto opened = OutputDir::Open(options->output_dir);
    if (!opened) return base::Fail(std::move(opened.error()));
    output_dir.emplace(std::move(*opened));
  }
  RunTally tally(instances->size());
  HostGroups groups;

  std::shared_ptr<const cryptoutil::TLSConfig> config = *tls;
  HostTaskInputs inputs;
  inputs.use_private = use_private;
  // The engine's loops carry every connection; should not even one loop
  // start, each host task dials on its own thread instead.
  engine::EngineOptions engine_options;
  // The engine closes a connection just after its host task has ended; its
  // own bound keeps the sockets open at once within the window (or the
  // wave) as well. It shares that bound out among its loops, at least one
  // connection each, so there are no more loops than connections.
  size_t window = static_cast<size_t>(options->parallel);
  if (options->batch) window = std::min<size_t>(window, std::max<uint64_t>(1, options->batch->Of(tally.hosts())));
  engine_options.max_connections = window;
  const size_t default_loops = std::min(event::UsableCores(), engine::Engine::kMaxLoops);
  if (window < default_loops) engine_options.loops = window;
  auto engine = engine::Engine::Start(engine_options);
  if (engine) {
    inputs.dial = [config, engine = engine->get()](const std::string& address) {
      return engine->Dial(address, *config);
    };
  } else {
    inputs.dial = [config](const std::string& address) -> base::Result<std::unique_ptr<rpc::Connection>> {
      auto transport = cryptoutil::Dial(address, *config);
      if (!transport) return base::Fail(std::move(transport.error()));
      return std::make_unique<rpc::RpcConnection>(std::move(*transport));
    };
  }
  inputs.action = &action;
  inputs.call_deadline = options->timeout;
  inputs.output_dir = output_dir ? &*output_dir : nullptr;
  inputs.log_lines = !options->group;
  inputs.keep_message = options->group;
  inputs.on_done = [&tally, &groups, group = options->group](const HostOutcome& outcome) {
    tally.Add(outcome);
    if (group) groups.Add(outcome);
  };
  FanOutPlan plan{
      .parallel = static_cast<size_t>(options->parallel),
      .batch = options->batch,
      .batch_wait = options->batch_wait,
      .max_failures = options->max_failures,
  };
  {
    std::optional<ProgressLine> progress;
    if (ProgressLine::Wanted(LogOutputFd())) progress.emplace(tally, 2, start);
    FanOut(std::move(*instances), inputs, plan);
  }
  if (options->group) groups.Log(inputs.logger, ReadBool(store, SettingId::kJSON));
  NoteFailedHosts(tally.hosts() - tally.ok());
  if (options->summary) {
    tally.LogSummary(inputs.logger, std::chrono::steady_clock::now() - start, HostTasksStarted());
  }
  // Destroying the engine waits for the last connection to close.
  return base::Ok();
}

}  // namespace zembrant::cli
