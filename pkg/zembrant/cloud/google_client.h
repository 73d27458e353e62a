#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/compute_endpoint.h"
#include "pkg/zembrant/cloud/credentials.h"
#include "pkg/zembrant/cloud/http.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// The bounds of one whole listing. The largest real projects list well
// inside them: 2,000,000 instances over 4,000 pages take about 14 s of the
// tool's own time; the deadline leaves the real API almost a second per
// page for that many, and the caps are five times that project.
inline constexpr std::chrono::seconds kListingDeadline{3600};
inline constexpr size_t kMaxListedInstances = 10'000'000;
// What the kept instances hold in memory, estimated (see google_client.cc):
// 2,000,000 instances with ten labels each come to about 3.2 GiB.
inline constexpr size_t kMaxListedBytes = size_t{8} << 30;
// Pages of the listing, full or empty: 25 times the 4,000 above.
inline constexpr size_t kMaxListedPages = 100'000;

struct ListingLimits {
  std::chrono::milliseconds deadline = kListingDeadline;
  size_t max_instances = kMaxListedInstances;
  size_t max_bytes = kMaxListedBytes;
  size_t max_pages = kMaxListedPages;
};

// How a client is made. The defaults are the real ones; tests point the
// endpoint at an emulator and replace the environment.
struct GoogleClientOptions {
  std::string endpoint = std::string(kDefaultComputeEndpoint);
  // No home directory unless the caller names one.
  CredentialsEnvironment environment = CredentialsEnvironment::FromProcess("");
  HTTPLimits limits;
  ListingLimits listing;
};

// A client of the Compute Engine API v1 for one listing. Not thread-safe;
// made per listing and dropped when it ends.
class GoogleClient {
 public:
  GoogleClient(GoogleClient&&) noexcept;
  GoogleClient& operator=(GoogleClient&&) noexcept;
  ~GoogleClient();

  // Every instance of `project` across all zones, page by page. Any failed
  // page fails the whole listing: no partial list. The access token is
  // fetched before the first page and again only once it has expired. An
  // instance listed again in the same zone under the same name is dropped
  // (the first one is kept). The listing fails once it passes one of the
  // ListingLimits.
  base::Result<std::vector<Instance>> GetInstances(std::string_view project);

  struct Service;

 private:
  friend base::Result<GoogleClient> NewGCPClient(GoogleClientOptions options);
  explicit GoogleClient(std::unique_ptr<Service> service);
  std::unique_ptr<Service> service_;
};

// Looks up Application Default Credentials and checks the endpoint; no
// request is sent yet. Errors read "couldn't initialize GCP client: <cause>".
base::Result<GoogleClient> NewGCPClient(GoogleClientOptions options = {});

}  // namespace zembrant::cloud
