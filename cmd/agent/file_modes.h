#pragma once

#include <string>
#include <sys/types.h>

#include "cmd/agent/options.h"
#include "pkg/common/base/result.h"

namespace zembrant::agent {

// What the agent, which runs commands as root, trusts from the disk must
// be safe from other users, the way a remote-shell server's strict modes
// are: the configuration file, the key, the certificate and the CA file
// (which decides who may call), and every directory above them, must be
// owned by root or the agent's user and not writable by group or others
// (a directory with the sticky bit owned by root, such as /tmp, may be
// writable: nobody else can replace what is in it), and the key must not
// be readable by others. A file that does not exist is left to the step
// that opens it. `config` may be empty (none read).
base::Status CheckFileModes(const std::string& config, const Options& options);

// The check of one file (and its directories) against `owner` besides
// root; `secret`: others must not read it either.
base::Status CheckFileMode(const std::string& path, bool secret, uid_t owner);

}  // namespace zembrant::agent
