#pragma once

#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

namespace zembrant::fleet {

// The handler of `list`, in the fleet module (it lists the project).
base::Status ListInstances(command::Command& cmd, const std::vector<std::string>& args);

}  // namespace zembrant::fleet
