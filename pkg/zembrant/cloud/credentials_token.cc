#include "pkg/zembrant/cloud/credentials_token.h"

#include <cmath>
#include <limits>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "pkg/common/base/text.h"
#include "pkg/zembrant/cloud/credentials_jwt.h"
#include "pkg/zembrant/cloud/http_url.h"

namespace zembrant::cloud {
namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kAssertionLifetime{3600};
constexpr size_t kMaxServerText = 512;

// Server text made fit for an error, with the secrets blanked out.
std::string serverText(std::string_view raw, const std::vector<std::string>& secrets) {
  // Only the start of a long answer can show; a secret that the cut would
  // split is dropped whole with the bytes after the window.
  constexpr size_t kWindow = 64 * 1024;
  if (raw.size() > kWindow) {
    size_t longest = 0;
    for (const auto& secret : secrets) longest = std::max(longest, secret.size());
    raw = raw.substr(0, kWindow - std::min(kWindow, longest));
  }
  // One pass, so a marker is never searched again.
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t matched = 0;
    for (const auto& secret : secrets) {
      if (!secret.empty() && raw.compare(i, secret.size(), secret) == 0) {
        matched = std::max(matched, secret.size());
      }
    }
    if (matched > 0) {
      text += "[redacted]";
      i += matched;
    } else {
      text.push_back(raw[i++]);
    }
  }
  return FoldServerText(text, kMaxServerText);
}

bool headerSafe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return !value.empty();
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

base::Result<AccessToken> postForm(HTTPClient& http, const std::string& token_uri,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const std::vector<std::string>& secrets,
                                   std::chrono::system_clock::time_point now) {
  HTTPRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = formBody(fields);
  auto response = http.Do(request);
  if (!response) return base::Fail(response.error());
  // An answer may quote the form as it was sent, where a secret is
  // form-encoded ("1//x" reads "1%2F%2Fx").
  std::vector<std::string> blanked = secrets;
  for (const auto& secret : secrets) {
    std::string encoded = QueryEscape(secret);
    if (encoded != secret) blanked.push_back(std::move(encoded));
  }
  return ParseTokenResponse(*response, RedactURL(token_uri), blanked, now);
}

class ServiceAccountSource final : public TokenSource {
 public:
  ServiceAccountSource(std::string email, std::string key_id, std::unique_ptr<JwtSigner> signer,
                       std::string token_uri, std::vector<std::string> scopes, WallClock clock)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        signer_(std::move(signer)),
        token_uri_(std::move(token_uri)),
        clock_(std::move(clock)) {
    for (const auto& scope : scopes) {
      if (!scope_.empty()) scope_.push_back(' ');
      scope_ += scope;
    }
  }

  base::Result<AccessToken> Fetch(HTTPClient& http) override {
    auto now = clock_();
    int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id_.empty()) header["kid"] = key_id_;
    json claims = {{"iss", email_},
                   {"scope", scope_},
                   {"aud", token_uri_},
                   {"iat", iat},
                   {"exp", iat + kAssertionLifetime.count()}};
    auto assertion = signer_->Sign(header.dump(), claims.dump());
    if (!assertion) return base::Fail(assertion.error());
    return postForm(http, token_uri_,
                    {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                     {"assertion", *assertion}},
                    {*assertion}, now);
  }

 private:
  std::string email_;
  std::string key_id_;
  std::unique_ptr<JwtSigner> signer_;
  std::string token_uri_;
  std::string scope_;
  WallClock clock_;
};

class AuthorizedUserSource final : public TokenSource {
 public:
  AuthorizedUserSource(std::string client_id, std::string client_secret,
                       std::string refresh_token, std::string token_uri, WallClock clock)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)),
        clock_(std::move(clock)) {}

  base::Result<AccessToken> Fetch(HTTPClient& http) override {
    return postForm(http, token_uri_,
                    {{"grant_type", "refresh_token"},
                     {"client_id", client_id_},
                     {"client_secret", client_secret_},
                     {"refresh_token", refresh_token_}},
                    {client_secret_, refresh_token_}, clock_());
  }

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  std::string token_uri_;
  WallClock clock_;
};

class MetadataSource final : public TokenSource {
 public:
  MetadataSource(std::string host, WallClock clock)
      : url_("http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token"),
        clock_(std::move(clock)) {}

  base::Result<AccessToken> Fetch(HTTPClient& http) override {
    HTTPRequest request;
    request.url = url_;
    request.headers = {{"Metadata-Flavor", "Google"}};
    auto response = http.Do(request);
    if (!response) return base::Fail(response.error());
    return ParseTokenResponse(*response, "metadata server " + RedactURL(url_), {}, clock_());
  }

 private:
  std::string url_;
  WallClock clock_;
};

std::optional<std::chrono::seconds> lifetime(const json& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace

CachedTokenSource::CachedTokenSource(std::unique_ptr<TokenSource> source, WallClock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

base::Result<std::string> CachedTokenSource::Token(HTTPClient& http) {
  bool fresh = token_.has_value() &&
               (!token_->expiry || clock_() + kTokenExpiryMargin < *token_->expiry);
  if (!fresh) {
    token_.reset();
    auto token = source_->Fetch(http);
    if (!token) return base::Fail(base::Error::Wrap("getting an access token", token.error()));
    token_ = std::move(*token);
  }
  return token_->value;
}

std::unique_ptr<TokenSource> NewServiceAccountTokenSource(std::string email, std::string key_id,
                                                          std::unique_ptr<JwtSigner> signer,
                                                          std::string token_uri,
                                                          std::vector<std::string> scopes,
                                                          WallClock clock) {
  return std::make_unique<ServiceAccountSource>(std::move(email), std::move(key_id),
                                                std::move(signer), std::move(token_uri),
                                                std::move(scopes), std::move(clock));
}

std::unique_ptr<TokenSource> NewAuthorizedUserTokenSource(std::string client_id,
                                                          std::string client_secret,
                                                          std::string refresh_token,
                                                          std::string token_uri,
                                                          WallClock clock) {
  return std::make_unique<AuthorizedUserSource>(std::move(client_id), std::move(client_secret),
                                                std::move(refresh_token), std::move(token_uri),
                                                std::move(clock));
}

std::unique_ptr<TokenSource> NewMetadataTokenSource(std::string host, WallClock clock) {
  return std::make_unique<MetadataSource>(std::move(host), std::move(clock));
}

base::Result<AccessToken> ParseTokenResponse(const HTTPResponse& response,
                                             std::string_view endpoint,
                                             const std::vector<std::string>& secrets,
                                             std::chrono::system_clock::time_point now) {
  json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (response.status < 200 || response.status > 299) {
    std::string message;
    if (body.is_object()) {
      auto error = body.find("error");
      auto description = body.find("error_description");
      if (error != body.end() && error->is_string()) message = error->get<std::string>();
      if (description != body.end() && description->is_string()) {
        message += (message.empty() ? "" : ": ") + description->get<std::string>();
      }
      if (message.empty() && error != body.end() && error->is_object()) {
        auto inner = error->find("message");
        if (inner != error->end() && inner->is_string()) message = inner->get<std::string>();
      }
    }
    if (message.empty()) message = response.body;
    message = serverText(message, secrets);
    return base::Fail(base::Error::WithCode(
        fmt::format("{}: HTTP {}{}", endpoint, response.status,
                    message.empty() ? std::string() : ": " + message),
        static_cast<uint64_t>(response.status)));
  }
  // A successful answer carries the token itself: nothing of it is quoted.
  if (body.is_discarded()) return base::Fail(fmt::format("{}: answer is not JSON", endpoint));
  if (!body.is_object()) return base::Fail(fmt::format("{}: answer is not a JSON object", endpoint));
  auto token = body.find("access_token");
  if (token == body.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return base::Fail(fmt::format("{}: answer has no access_token", endpoint));
  }
  if (!headerSafe(token->get_ref<const std::string&>())) {
    return base::Fail(fmt::format("{}: answer has an access_token that is not a token", endpoint));
  }
  auto type = body.find("token_type");
  if (type != body.end() && !(type->is_string() &&
                              base::ToLowerAscii(type->get_ref<const std::string&>()) == "bearer")) {
    return base::Fail(fmt::format("{}: answer has a token_type other than Bearer", endpoint));
  }
  AccessToken out;
  out.value = token->get<std::string>();
  if (auto expires = body.find("expires_in"); expires != body.end() && !expires->is_null()) {
    auto seconds = lifetime(*expires);
    if (!seconds) return base::Fail(fmt::format("{}: answer has an invalid expires_in", endpoint));
    out.expiry = now + *seconds;
  }
  return out;
}

}  // namespace zembrant::cloud
