#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/credentials_token.h"

namespace zembrant::cloud {

// The OAuth 2.0 scopes the Compute Engine API v1 declares.
const std::vector<std::string>& ComputeScopes();

// Where OAuth 2.0 tokens are fetched when a credentials file names no
// token_uri.
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
// The metadata server of a Compute Engine instance, by address so that no
// name lookup is involved.
inline constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";
inline constexpr std::string_view kDmiProductNamePath = "/sys/class/dmi/id/product_name";

// What the Application Default Credentials lookup reads from the process.
// Tests replace every part; FromProcess() gives the real ones.
struct CredentialsEnvironment {
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The home directory, empty when there is none.
  std::string home;
  std::string dmi_product_name_path = std::string(kDmiProductNamePath);
  WallClock clock;

  // The process environment, the system clock and `home`, which the tool
  // finds (a library cannot know whose home the user means).
  static CredentialsEnvironment FromProcess(std::string home);
};

// Credentials ready to hand out bearer tokens.
struct Credentials {
  std::string type;              // "service_account", "authorized_user" or "metadata"
  std::string source;            // the file they came from, or the metadata host
  std::string quota_project_id;  // empty when none is named
  std::unique_ptr<TokenSource> token_source;
};

// Application Default Credentials, looked up in this order: the file named
// by GOOGLE_APPLICATION_CREDENTIALS; .config/gcloud/application_default_credentials.json
// under the home directory; the metadata server, but only when
// GCE_METADATA_HOST is set (that host is used) or the DMI product name says
// the machine is a Compute Engine instance. Nothing goes over the network
// here; the first token is fetched when the first request needs it.
base::Result<Credentials> FindDefaultCredentials(const CredentialsEnvironment& env,
                                                 const std::vector<std::string>& scopes);

// Reads one credentials file's content; `path` only names it in errors.
base::Result<Credentials> ParseCredentialsFile(std::string_view content, std::string_view path,
                                               const std::vector<std::string>& scopes,
                                               WallClock clock);

}  // namespace zembrant::cloud
