#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/compute_endpoint.h"
#include "pkg/zembrant/cloud/filter.h"
#include "pkg/zembrant/cloud/google_client.h"
#include "pkg/zembrant/cloud/http.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// Where the instances are listed and within what bounds. The defaults are
// the built-in figures; the project has none.
struct InventorySettings {
  std::string project;
  std::string endpoint = std::string(kDefaultComputeEndpoint);
  // Where the credentials lookup finds the user's well-known file; empty
  // for none.
  std::string home;
  // One request of the listing. A request shorter than twice the stall
  // allowance gets half its time for the stall and header bounds.
  std::chrono::milliseconds request_timeout = kHTTPRequestTimeout;
  ListingLimits listing;
  FilterBudget filter;
};

// Makes a client, logs "Fetching instance list" and lists every instance of
// the project, in listing order. Errors of the client and of the listing
// come back unchanged. Runs on the main thread before the fan-out.
base::Result<std::vector<Instance>> ListInventory(const InventorySettings& settings);

// The inventory entry of a fleet command: ListInventory, then the instances
// the target expression selects (an empty target keeps all). Never returns
// an empty list: no selected instance is the error "no instances found".
base::Result<std::vector<Instance>> GetInstances(const InventorySettings& settings, std::string_view target);

}  // namespace zembrant::cloud
