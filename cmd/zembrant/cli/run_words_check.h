#pragma once

#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/command/flag.h"

namespace zembrant::cli {

// The checks --strict adds before the listing, where a command line that
// the specified parsing reads in a surprising way would otherwise reach
// every host.

// `args` are the process arguments after the program name, leading to
// `run`; `flags` are run's merged flags. Fails when a short flag that takes
// a value (-c, -l, -t) stands after the first word of the remote command,
// takes the next word as its value, and a further word of the command
// follows (`run grep -c root /etc/passwd`): the remote command was most
// likely meant to get both. Long flags, flags after the last word and
// values glued to their letter (-tName=="x") keep their meaning.
base::Status CheckRunFlagsInCommand(const command::FlagSet& flags, const std::vector<std::string>& args);

// Fails when the command text of `run` (its positional arguments) is empty
// or only blanks.
base::Status CheckRunCommandNotEmpty(const std::vector<std::string>& words);

// Fails when the unit name of a `service` subcommand (its positional
// arguments joined) is empty or only blanks.
base::Status CheckServiceNameNotEmpty(const std::vector<std::string>& args);

}  // namespace zembrant::cli
