#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

namespace zembrant::cli {

class Interrupts;

// The fleet commands' handlers live in a module of their own, loaded when a
// fleet command runs: TLS, HTTP, protobuf and the libraries under them cost
// start-up time that help, version and completion never need. The module
// uses the executable's logger, configuration store and command records
// (the executable exports them), so both sides share one state.

// What a fleet command's handler is handed: its command and words, the
// front end's interrupt handling, and where the log lines go.
struct FleetCall {
  command::Command& cmd;
  const std::vector<std::string>& args;
  Interrupts& interrupts;
  int log_fd;
};

// What a fleet command came to, for the exit status.
struct FleetOutcome {
  size_t failed_hosts = 0;  // hosts that did not succeed, those left alone included
  int interrupted_by = 0;   // the interrupt that stopped the run; 0 for none
};

// An error is the command's own, from before any host was contacted.
using FleetHandler = base::Result<FleetOutcome> (*)(const FleetCall& call);

struct FleetHandlers {
  // kFleetInterface of the module's build: a module from a build with
  // another layout of this record, or of what its handlers are handed and
  // return, is refused rather than called.
  int interface;
  FleetHandler run;
  FleetHandler action;
  FleetHandler list;
};

inline constexpr int kFleetInterface = 3;
// The record's symbol in the module.
inline constexpr const char* kFleetHandlersSymbol = "zembrant_fleet_handlers";

// The module's handlers, loaded on the first call and kept until the
// process ends. The module is found relative to the executable's own file
// (ZEMBRANT_FLEET_MODULE, relative to its directory), in the build tree and
// installed alike. Fails with "could not load the fleet commands: ...".
base::Result<const FleetHandlers*> LoadFleetHandlers();

}  // namespace zembrant::cli
