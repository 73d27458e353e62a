#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembrant::fanouttest {

// One run of the built tool inside a simulated fleet.
struct FleetRun {
  int status = -1;              // the tool's exit status; 77 when no private network could be had
  std::string out;              // the tool's standard output
  std::string err;              // the tool's standard error
  std::vector<nlohmann::json> lines;  // standard output parsed line by line (JSON form)
  nlohmann::json record;        // the agent simulator's record
  std::chrono::milliseconds wall{0};

  // JSON lines that carry a "host" field, by host name.
  std::map<std::string, nlohmann::json> HostLines() const;
  size_t HostLineCount() const;
  // The record's connections whose local address is `address`.
  std::vector<nlohmann::json> ConnectionsTo(const std::string& address) const;
};

struct FleetRunOptions {
  std::vector<std::string> fleet;  // fleet-sim options
  std::vector<std::string> tool;   // the tool's arguments
  // Runs before the tool's path and arguments, e.g. a shell that sets a
  // limit and then execs "$0" "$@" (keeping the process, which the record's
  // connection count pauses).
  std::vector<std::string> prefix;
  bool json = true;                // JSON log lines (else text)
  // False for a caller already in a private network namespace of its own
  // (the fleet then joins it, so the caller's own servers are reachable).
  bool own_network = true;
  std::map<std::string, std::string> env;
  // Where the tool's standard output and error go instead of files of the
  // run (a pseudo-terminal, say); `out` and `err` stay empty for those.
  std::string stdout_path;
  std::string stderr_path;
};

// Runs fleet-sim with the options, a record file and the tool as command.
// The fleet must be in a private network namespace: when none can be made
// the status is 77 and the caller skips.
FleetRun RunInFleet(const FleetRunOptions& options);

// Text output with every seconds counter replaced by "[NNNN]".
std::string MaskCounter(std::string line);

}  // namespace zembrant::fanouttest
