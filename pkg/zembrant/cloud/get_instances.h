#pragma once

#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// The inventory entry of a fleet command: reads gcp.projectid (and
// gcp.endpoint) from the configuration, makes a client, logs "Fetching
// instance list", lists every instance of the project and keeps those the
// target expression selects (an empty target keeps all). Never returns an
// empty list: no selected instance is the error "no instances found".
// Runs on the main thread before the fan-out.
base::Result<std::vector<Instance>> GetInstances(std::string_view target);

}  // namespace zembrant::cloud
