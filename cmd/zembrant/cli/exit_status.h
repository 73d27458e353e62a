#pragma once

#include <cstddef>

namespace zembrant::cli {

inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitHostsFailed = 2;

// The exit status once a command has run through the configuration step.
// Without fleet.strict it is always 0. With it: 1 when the command itself
// failed (`command_failed`: what Execute logs at error), 2 when it ran and
// at least one host failed (`failed_hosts`), 0 otherwise; a value of
// fleet.strict that is not a boolean counts as on when the command failed
// (on that value, among others). The key is read as it stands then: the
// flag, once parsed, and the environment and the file once the start-up
// hook has read them.
int ExitStatus(bool command_failed, size_t failed_hosts);

}  // namespace zembrant::cli
