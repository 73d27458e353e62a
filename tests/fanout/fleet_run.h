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
  std::string err;              // the tool's standard error, then what the fleet said ("fleet-sim: ...")
  std::vector<nlohmann::json> lines;  // standard output parsed line by line (JSON form)
  nlohmann::json record;        // the fleet's record (fleetsim::FleetRecord::ToJSON)
  std::chrono::milliseconds wall{0};

  // JSON lines that carry a "host" field, by host name.
  std::map<std::string, nlohmann::json> HostLines() const;
  size_t HostLineCount() const;
  // The record's connections whose local address is `address`.
  std::vector<nlohmann::json> ConnectionsTo(const std::string& address) const;
};

struct FleetRunOptions {
  std::vector<std::string> fleet;  // fleet-sim's options
  std::vector<std::string> tool;   // the tool's arguments
  // Runs before the tool's path and arguments, e.g. a shell that sets a
  // limit and then execs "$0" "$@" (keeping the process, which the record's
  // connection count pauses).
  std::vector<std::string> prefix;
  bool json = true;                // JSON log lines (else text)
  // True: the test process enters a private network namespace (once, and
  // for good; see RunInFleet). False: the caller is in one of its own
  // already, and the fleet joins it.
  bool own_network = true;
  std::map<std::string, std::string> env;
  // Where the tool's standard output and error go instead of files of the
  // run (a pseudo-terminal, say); `out` and `err` stay empty for those.
  std::string stdout_path;
  std::string stderr_path;
};

// Runs the tool beside a simulated fleet (fleetsim::Fleet, made from
// fleet-sim's options) in this process, as `fleet-sim --quiet --record` would.
// The fleet needs a private network namespace: the calling thread, and what
// it starts afterwards, moves into one the first time and stays (a process
// with other threads gets one only as root, so call it from the test's
// thread before starting any); ctest runs each test in a process of its own.
// When none can be made the status is 77 and the caller skips.
FleetRun RunInFleet(const FleetRunOptions& options);

// Text output with every seconds counter replaced by "[NNNN]".
std::string MaskCounter(std::string line);

}  // namespace zembrant::fanouttest
