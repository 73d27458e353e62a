#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/common/command/command.h"

namespace zembrant::cli {

// Builds the command tree and its flags, dispatches the process arguments to
// one command and logs that command's error, if any, at level error. Returns
// normally (exit status 0) unless a fatal log entry ended the process.
void Execute();

// The start-up hook: names the configuration file, turns the environment
// lookup on, installs the log handler, reads the file and sets the level.
void initConfig();

// Where the log handler writes: standard output, or standard error while the
// completion request or a shell command of `completion` runs, whose standard
// output a shell reads as candidates or as a script.
int LogOutputFd();

// The process arguments after the program name.
const std::vector<std::string>& ProcessArgs();

// The value of the `config` flag: the configuration file to read, empty for
// none. Empty before the flags exist.
std::string ConfigFlagValue();

// The word of shorthand letters the command line's log level was cut from
// ("-la" in `run ls -la`), empty when the level came any other way.
std::string LogLevelCluster();

// The action commands, with their handlers.
std::unique_ptr<command::Command> NewRunCommand();
std::unique_ptr<command::Command> NewServiceCommand();
// `list`: the instances a target selects, without contacting any.
std::unique_ptr<command::Command> NewListCommand();

}  // namespace zembrant::cli
