#pragma once

#include <cstddef>

namespace zembrant::cli {

inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitHostsFailed = 2;

// Records that the configuration step ran (the flags were parsed and the
// environment and the file are in the store), so ExitStatus may read
// fleet.strict from the store.
void NoteConfigurationRead();
bool ConfigurationRead();

// Records that `count` hosts of the fleet command did not succeed.
void NoteFailedHosts(size_t count);

// The exit status once dispatch has returned. Without fleet.strict it is
// always 0. With it: 1 when the command itself failed (`command_failed`:
// what Execute logs at error), 2 when it ran and at least one host failed, 0
// otherwise; a value of fleet.strict that is not a boolean counts as on
// when the command failed (on that value, among others). The key is read as it stands then: the flag, once parsed, and
// the environment and the file once the start-up hook has read them.
int ExitStatus(bool command_failed);

}  // namespace zembrant::cli
