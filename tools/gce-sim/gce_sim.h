#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "pkg/common/base/result.h"
#include "tools/gce-sim/http_server.h"

namespace zembrant::gcesim {

// A Compute Engine instance as the API returns it ("name",
// "networkInterfaces", "labels", ...), with the zone it lives in.
struct SimInstance {
  std::string zone = "us-central1-a";
  nlohmann::json api;
};

// A generated fleet: instance-00000, instance-00001, ... with consecutive
// addresses from the two bases, spread round-robin over `zones` zones.
struct FleetShape {
  int count = 0;
  std::string public_base = "127.1.0.1";   // empty: no access configuration
  std::string private_base = "10.0.0.1";
  int zones = 3;
  std::map<std::string, std::string> labels = {};  // on every instance
  // Label key -> values; instance i gets values[i % size].
  std::map<std::string, std::vector<std::string>> cycled_labels = {};
};
std::vector<SimInstance> GenerateFleet(const FleetShape& shape);

// Reads a JSON array of API instance objects; each may carry "zone"
// ("us-central1-a" when absent, "zones/" prefix optional).
base::Result<std::vector<SimInstance>> LoadFleet(const std::string& path);

// Replaces what the server would send for one page (1-based): a status and
// body, a delay before answering, or a stall in the middle of the body.
struct ScriptedPage {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds stall{0};
  size_t stall_after = 0;
};

struct SimOptions {
  std::string listen_host = "127.0.0.1";
  int port = 0;
  std::string project = "test-project";
  std::vector<SimInstance> instances;
  int page_size = 500;
  std::map<int, ScriptedPage> scripted_pages;

  // The service account whose JWTs the token endpoint accepts.
  std::string service_account_email = "sim@test-project.iam.gserviceaccount.com";
  std::string service_account_public_key_pem;
  // The authorized user whose refresh-token grant it accepts.
  std::string client_id = "sim-client-id";
  std::string client_secret = "sim-client-secret";
  std::string refresh_token = "sim-refresh-token";
  // Lifetime of issued access tokens.
  int token_expires_in = 3600;
  // When set, every request line and its headers are appended here.
  std::string request_log_path;
  // Issued access tokens are this prefix and a counter.
  std::string token_prefix = "ya29.sim-token-";

  // Hostile error answers that quote the client's secrets back, as some
  // servers' error pages do: kJSON in the JSON error's own message, kText
  // as a plain-text body.
  enum class Echo { kNone, kJSON, kText };
  // The token endpoint refuses every grant (400) quoting the whole request
  // body: the assertion, or the client secret and refresh token.
  Echo echo_token_request = Echo::kNone;
  // The list refuses every request that carries a valid token (403),
  // quoting its Authorization header.
  Echo echo_authorization = Echo::kNone;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// The inventory emulator: on one loopback port it serves
//   GET  /compute/v1/projects/{project}/aggregated/instances  (bearer token required)
//   POST /token   (jwt-bearer and refresh_token grants)
//   GET  /computeMetadata/v1/instance/service-accounts/default/token  (Metadata-Flavor: Google)
// and records every request it receives.
class GceSim {
 public:
  static base::Result<std::unique_ptr<GceSim>> Start(SimOptions options);
  ~GceSim();

  std::string endpoint() const;       // "http://127.0.0.1:PORT/"
  std::string token_uri() const;      // endpoint() + "token"
  std::string metadata_host() const;  // "127.0.0.1:PORT"
  int port() const;

  std::vector<RecordedRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<RecordedRequest> requests(std::string_view prefix) const;
  // Pages of the generated list (the scripted ones replace pages in it).
  int page_count() const { return static_cast<int>(pages_.size()); }

  void Stop();

 private:
  explicit GceSim(SimOptions options);
  HttpServerResponse handle(const HttpServerRequest& request);
  HttpServerResponse list(const HttpServerRequest& request);
  HttpServerResponse token(const HttpServerRequest& request);
  HttpServerResponse metadataToken(const HttpServerRequest& request);
  HttpServerResponse issue();
  HttpServerResponse echo(int status, const std::string& code, const std::string& quoted, SimOptions::Echo how,
                          bool oauth);
  std::string verifyAssertion(const std::string& assertion);

  SimOptions options_;
  std::vector<std::string> pages_;  // rendered bodies
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;                              // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // guarded by mu_
  int issued_ = 0;                                                     // guarded by mu_
};

// A fresh RSA key pair for a simulated service account, in PEM (PKCS #8
// private key, SubjectPublicKeyInfo public key).
struct RsaKeyPair {
  std::string private_key_pem;
  std::string public_key_pem;
};
base::Result<RsaKeyPair> GenerateRsaKeyPair(int bits = 2048);

// Credentials files that point at a running emulator.
std::string ServiceAccountFile(const GceSim& sim, const SimOptions& options,
                               const RsaKeyPair& key, const std::string& quota_project = "");
std::string AuthorizedUserFile(const GceSim& sim, const SimOptions& options,
                               const std::string& quota_project = "");

// The scopes the token endpoint expects in a JWT, space-separated.
std::string ExpectedScope();

}  // namespace zembrant::gcesim
