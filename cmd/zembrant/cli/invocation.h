#pragma once

#include <string>
#include <vector>

#include "cmd/zembrant/cli/fleet_module.h"
#include "cmd/zembrant/cli/interrupts.h"
#include "pkg/common/command/command.h"

namespace zembrant::cli {

// One run of the executable, from its arguments to what its command came
// to: what Execute hands the start-up hook and the fleet commands' adapter,
// and reads the exit status from.
struct Invocation {
  std::vector<std::string> args;  // the process arguments after the program name
  Interrupts& interrupts;
  // The completion request or a shell command of `completion` runs: a shell
  // reads standard output as candidates or as a script.
  bool writes_completion = false;
  const command::Flag* config_flag = nullptr;
  const command::Flag* loglevel_flag = nullptr;
  bool configuration_read = false;  // the start-up hook ran
  FleetOutcome outcome = {};        // a fleet command's, once it has run

  // Where the log handler writes: standard output, or standard error while
  // writes_completion.
  int LogOutputFd() const { return writes_completion ? 2 : 1; }
  // The value of the `config` flag: the configuration file to read, empty
  // for none. Empty before the flags exist.
  std::string ConfigFlagValue() const { return config_flag ? config_flag->value_text() : ""; }
  // The word of shorthand letters the command line's log level was cut
  // from ("-la" in `run ls -la`), empty when the level came any other way.
  std::string LogLevelCluster() const {
    return loglevel_flag != nullptr && loglevel_flag->changed() ? loglevel_flag->cluster() : "";
  }
};

}  // namespace zembrant::cli
