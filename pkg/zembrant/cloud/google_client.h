#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/credentials.h"
#include "pkg/zembrant/cloud/http.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

inline constexpr std::string_view kDefaultComputeEndpoint = "https://compute.googleapis.com/";

// How a client is made. The defaults are the real ones; tests point the
// endpoint at an emulator and replace the environment.
struct GCPClientOptions {
  std::string endpoint = std::string(kDefaultComputeEndpoint);
  CredentialsEnvironment environment = CredentialsEnvironment::FromProcess();
  HttpLimits limits;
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
  // fetched before the first page and again only once it has expired.
  base::Result<std::vector<Instance>> GetInstances(std::string_view project);

  struct Service;

 private:
  friend base::Result<GoogleClient> NewGCPClient(GCPClientOptions options);
  explicit GoogleClient(std::unique_ptr<Service> service);
  std::unique_ptr<Service> service_;
};

// Looks up Application Default Credentials and checks the endpoint; no
// request is sent yet. Errors read "couldn't initialize GCP client: <cause>".
base::Result<GoogleClient> NewGCPClient(GCPClientOptions options = {});

}  // namespace zembrant::cloud
