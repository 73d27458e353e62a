#include "pkg/zembrant/cloud/get_instances.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "fmt/printf.h"
#include "pkg/common/base/text.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/filter.h"
#include "pkg/zembrant/cloud/google_client.h"

namespace zembrant::cloud {

namespace {

// The bounds of the listing and the filter can be moved by keys without a
// flag (environment or file), for very large projects and for tests. Empty
// keeps the built-in figure.
template <typename T>
base::Status readSetting(const config::Store& settings, const char* key, T& out) {
  std::string text = settings.ReadText(key);
  if (text.empty()) return base::Ok();
  errno = 0;
  char* end = nullptr;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    double seconds = std::strtod(text.c_str(), &end);
    if (*end == '\0' && errno == 0 && seconds > 0 && seconds <= 1e9) {
      out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      if (out.count() > 0) return base::Ok();
    }
  } else {
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && n > 0) {
      out = static_cast<T>(n);
      return base::Ok();
    }
  }
  return base::Fail(fmt::sprintf("invalid %s: %s", key, base::Quote(text)));
}

base::Status readLimits(const config::Store& settings, GCPClientOptions& options, FilterBudget& budget) {
  std::chrono::milliseconds request = options.limits.request_timeout;
  for (base::Status status : {
           readSetting(settings, "gcp.listing-timeout", options.listing.deadline),
           readSetting(settings, "gcp.request-timeout", request),
           readSetting(settings, "gcp.max-instances", options.listing.max_instances),
           readSetting(settings, "gcp.max-listing-bytes", options.listing.max_bytes),
           readSetting(settings, "gcp.max-pages", options.listing.max_pages),
           readSetting(settings, "target.max-steps", budget.steps),
           readSetting(settings, "target.timeout", budget.time),
       }) {
    if (!status) return status;
  }
  options.limits.request_timeout = request;
  // A request shorter than the stall allowance gets half its time for the
  // stall and header bounds, so that each bound still has its own say.
  if (request < 2 * options.limits.stall_timeout) {
    options.limits.stall_timeout = std::max(std::chrono::seconds(1),
                                            std::chrono::duration_cast<std::chrono::seconds>(request / 2));
  }
  return base::Ok();
}

}  // namespace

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
  FilterBudget budget;
  if (base::Status limits = readLimits(settings, options, budget); !limits) return base::Fail(limits.error());
  options.endpoint = settings.ReadText("gcp.endpoint");
  if (options.endpoint.empty()) options.endpoint = std::string(kDefaultComputeEndpoint);
  auto client = NewGCPClient(std::move(options));
  if (!client) return base::Fail(client.error());

  log::Default().Info("Fetching instance list");
  auto all = client->GetInstances(project);
  if (!all) return base::Fail(all.error());

  auto selected = filter(std::move(*all), target, budget);
  if (!selected) {
    return base::Fail(base::Error::Wrap("could not filter instance list", selected.error()));
  }
  if (selected->empty()) return base::Fail("no instances found");
  return selected;
}

}  // namespace zembrant::cloud
