#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/base/result.h"
#include "tools/fleet-sim/child.h"
#include "tools/fleet-sim/dead_listener.h"
#include "tools/fleet-sim/delay_line.h"
#include "tools/fleet-sim/fleet_plan.h"

namespace zembrant::fleetsim {

// What a simulated fleet is made of and how its agents answer.
struct FleetPlan {
  FleetOptions hosts;
  int slow_delay_ms = 3000;
  int latency_ms = 0;  // every agent waits this long before answering
  // Every packet to and from the agents' port is held half this long each
  // way (see DelayLine), and up to rtt_jitter_ms longer.
  int rtt_ms = 0;
  int rtt_jitter_ms = 0;
  // Agents are served by several simulator processes, each with a slice of
  // the hosts and a certificate naming only that slice's addresses: one
  // certificate for a whole large fleet would be far larger than any real
  // agent's and would make every handshake pay for it.
  int hosts_per_agent = 128;
  int agent_tickets = -1;  // the agent simulator's default
  bool cert_per_host = false;
  std::string agent;  // how every agent without a behaviour of its own answers
  bool use_private = false;
  bool serve_private = false;
  // Count COMMAND's open connections and keep every connection the agents
  // served, for the record.
  bool record = false;
  std::string dir;  // empty: a temporary directory, removed at the end
  bool quiet = false;
  bool real_agent = false;
  std::vector<std::string> agent_args;  // with real_agent
  // Where certgen, gce-sim, portal-sim and portal are.
  std::string bin_dir;
  // Receives what the fleet has to say about itself (progress unless quiet;
  // agents that did not end cleanly always). Default: standard error.
  std::function<void(const std::string& text)> report;
};

// What the fleet saw of COMMAND.
struct FleetRecord {
  // The most connections to port 1337 open at once, counted every 5 ms with
  // COMMAND paused, and how many counts were made.
  int max_open = 0;
  uint64_t samples = 0;
  long command_peak_rss_kb = 0;  // COMMAND's peak resident memory
  // Every connection the agents served, as they recorded it (address, call,
  // request, how it ended), in the order the agents wrote them.
  std::vector<nlohmann::json> connections;

  // The record file's form.
  nlohmann::json ToJSON() const;
};

// A simulated fleet on loopback addresses: certificates, the inventory
// emulator with one instance per host, the agents on port 1337 of every
// host's addresses and a configuration file pointing the tool at them. It
// lives in the calling process's network namespace, which should be a
// private one (netns::EnterPrivateNetwork). Everything it started stops,
// and its temporary files go, when it is destroyed; the processes it starts
// also end if the thread that started the fleet ends.
class Fleet {
 public:
  static base::Result<std::unique_ptr<Fleet>> Start(FleetPlan plan);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& endpoint() const { return endpoint_; }

  // Runs `command` beside the fleet until it ends, with HOME set so that the
  // tool finds the fleet's configuration (and the FLEET_SIM_* variables),
  // and returns its exit status (128 + signal), or why it could not start.
  // `started` learns its process ID. With plan.record its connections are
  // counted meanwhile.
  base::Result<int> Run(Child::Launch command, const std::function<void(pid_t)>& started = {});

  // Stops the agents, so that every connection's line is in, and returns
  // what the fleet saw.
  FleetRecord Finish();

 private:
  explicit Fleet(FleetPlan plan);
  base::Status setUp();
  base::Status startInventory();
  base::Status startAgents();
  base::Result<Child> realAgentLaunch(size_t n, const std::vector<std::pair<std::string, std::string>>& served,
                                      size_t first, size_t end, const std::string& ready);
  std::string agentBehaviour(const HostPlan& host) const;
  std::string agentPids() const;
  void say(const std::string& text) const;
  void report(const std::string& text) const;
  void stopAgents();

  FleetPlan plan_;
  std::string dir_;
  bool remove_dir_ = false;
  std::vector<HostPlan> hosts_;
  Child inventory_;
  std::vector<Child> agents_;
  std::vector<DeadListener> dead_;
  std::vector<std::string> agent_records_;
  std::string endpoint_;
  FleetRecord record_;
  std::unique_ptr<DelayLine> delay_;  // with rtt_ms
};

}  // namespace zembrant::fleetsim
