#include "pkg/zembrant/cloud/get_instances.h"

#include <algorithm>

#include "pkg/common/log/log.h"

namespace zembrant::cloud {

base::Result<std::vector<Instance>> ListInventory(const InventorySettings& settings) {
  GoogleClientOptions options;
  options.endpoint = settings.endpoint;
  options.environment = CredentialsEnvironment::FromProcess(settings.home);
  options.listing = settings.listing;
  options.limits.request_timeout = settings.request_timeout;
  // Each bound keeps its own say under a short request bound.
  if (settings.request_timeout < 2 * options.limits.stall_timeout) {
    options.limits.stall_timeout = std::max(
        std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(settings.request_timeout / 2));
  }
  auto client = NewGCPClient(std::move(options));
  if (!client) return base::Fail(client.error());

  log::Default().Info("Fetching instance list");
  return client->GetInstances(settings.project);
}

base::Result<std::vector<Instance>> GetInstances(const InventorySettings& settings, std::string_view target) {
  auto all = ListInventory(settings);
  if (!all) return base::Fail(all.error());

  TargetFailures failures;
  auto selected = filter(std::move(*all), target, settings.filter, &failures);
  if (!selected) {
    return base::Fail(base::Error::Wrap("could not filter instance list", selected.error()));
  }
  if (selected->empty()) return base::Fail(NoInstancesFound(failures));
  return selected;
}

}  // namespace zembrant::cloud
