#pragma once

#include <memory>

#include "cmd/zembrant/cli/invocation.h"
#include "pkg/common/command/command.h"

namespace zembrant::cli {

// Builds the command tree and its flags, dispatches the process arguments
// (argv[1] to argv[argc - 1]) to one command and logs that command's error,
// if any, at level error. Returns the exit status, unless a fatal log entry
// ended the process first (with status 1).
int Execute(int argc, char** argv);

// The start-up hook: names the configuration file, turns the environment
// lookup on, installs the log handler, reads the file and sets the level.
void initConfig(Invocation& invocation);

// The action commands and `list`, served by the fleet module (their
// outcome goes to `invocation`).
std::unique_ptr<command::Command> NewRunCommand(Invocation& invocation);
std::unique_ptr<command::Command> NewServiceCommand(Invocation& invocation);
std::unique_ptr<command::Command> NewListCommand(Invocation& invocation);

}  // namespace zembrant::cli
