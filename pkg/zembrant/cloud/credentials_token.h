#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/zembrant/cloud/http.h"

namespace zembrant::cloud {

class JwtSigner;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// An OAuth 2.0 access token. Secret: it never goes into a log line or an
// error text.
struct AccessToken {
  std::string value;
  // None when the server gave no lifetime: then it is used until refused.
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Gets a fresh access token with one request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<AccessToken> Fetch(HTTPClient& http) = 0;
};

// A token that lives longer than this is still good; one with less left is
// treated as expired, so it cannot run out in the middle of a request.
inline constexpr std::chrono::seconds kTokenExpiryMargin{10};

// Fetches a token on first use and again only once it has expired.
class CachedTokenSource {
 public:
  CachedTokenSource(std::unique_ptr<TokenSource> source, WallClock clock);
  base::Result<std::string> Token(HTTPClient& http);

 private:
  std::unique_ptr<TokenSource> source_;
  WallClock clock_;
  std::optional<AccessToken> token_;
};

// The JWT bearer grant: a claim set for `email` with `scopes`, signed RS256
// and posted to `token_uri`.
std::unique_ptr<TokenSource> NewServiceAccountTokenSource(std::string email,
                                                          std::string key_id,
                                                          std::unique_ptr<JwtSigner> signer,
                                                          std::string token_uri,
                                                          std::vector<std::string> scopes,
                                                          WallClock clock);

// The refresh-token grant posted to `token_uri`.
std::unique_ptr<TokenSource> NewAuthorizedUserTokenSource(std::string client_id,
                                                          std::string client_secret,
                                                          std::string refresh_token,
                                                          std::string token_uri,
                                                          WallClock clock);

// The instance's default service account from the metadata server at
// `host` ("host" or "host:port", spoken to in plain http as the platform does).
std::unique_ptr<TokenSource> NewMetadataTokenSource(std::string host, WallClock clock);

// Reads a token endpoint's answer. `secrets` are blanked out of any server
// text that goes into an error.
base::Result<AccessToken> ParseTokenResponse(const HTTPResponse& response,
                                             std::string_view endpoint,
                                             const std::vector<std::string>& secrets,
                                             std::chrono::system_clock::time_point now);

}  // namespace zembrant::cloud
