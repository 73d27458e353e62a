/*
 * Turns configuration and a target into a list of instances by steps in a fixed order, where the
 * first failure ends the call. Errors from making the client and from listing go back unchanged,
 * while a filter error gets a prefix that tells it apart.
 */
#include "pkg/zembrant/cloud/get_instances.h"

#include "fmt/printf.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/filter.h"
#include "pkg/zembrant/cloud/google_client.h"

namespace zembrant::cloud {

base::Result<std::vector<Instance>> GetInstances(std::string_view target) {
  config::Store& settings = config::Default();
  // The project comes first: without one, no credentials are looked up.
  std::string project = settings.ReadText("gcp.projectid");
  if (project.empty()) {
    return base::Fail(fmt::sprintf(
        "missing Google Cloud project ID, consider adding it to your config file: %s",
        settings.FileInUse()));
  }

  GCPClientOptions options;
  options.endpoint = settings.ReadText("gcp.endpoint");
  if (options.endpoint.empty()) options.endpoint = std::string(kDefaultComputeEndpoint);
  auto client = NewGCPClient(std::move(options));
  if (!client) return base::Fail(client.error());

  log::Default().Info("Fetching instance list");
  auto all = client->GetInstances(project);
  if (!all) return base::Fail(all.error());

  // The target is compiled here, after the whole project has been listed, so even a malformed
  // target costs a full listing before it is reported.
  auto selected = filter(std::move(*all), target);
  if (!selected) {
    return base::Fail(base::Error::Wrap("could not filter instance list", selected.error()));
  }
  if (selected->empty()) return base::Fail("no instances found");
  return selected;
}

}  // namespace zembrant::cloud
