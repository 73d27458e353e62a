#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "nlohmann/json.hpp"
#include "pkg/zembrant/cloud/credentials.h"
#include "pkg/zembrant/cloud/credentials_token.h"
#include "pkg/zembrant/cloud/http.h"
#include "pkg/zembrant/cloud/google_test_support.h"
#include "tools/gce-sim/gce_sim.h"

namespace zembrant::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeEnvironment;
using testing::ScratchDir;

const gcesim::RsaKeyPair& Key() {
  static const gcesim::RsaKeyPair key = *gcesim::GenerateRsaKeyPair();
  return key;
}

std::string AuthorizedUser(const std::string& extra = "") {
  return R"({"type": "authorized_user", "client_id": "id", "client_secret": "s3cret",
             "refresh_token": "r3fresh")" + extra + "}";
}

std::string ServiceAccount(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json file = {{"type", "service_account"},
                         {"client_email", "sa@p.iam.gserviceaccount.com"},
                         {"private_key_id", "k1"},
                         {"private_key", Key().private_key_pem},
                         {"token_uri", "https://oauth2.googleapis.com/token"}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      file.erase(key);
    } else {
      file[key] = value;
    }
  }
  return file.dump();
}

class CredentialsLookupTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.path() + "/home"; }
  std::string WellKnown() const {
    return Home() + "/.config/gcloud/application_default_credentials.json";
  }
  std::string NoDmi() const { return dir_.path() + "/no-dmi"; }

  ScratchDir dir_;
};

TEST_F(CredentialsLookupTest, NamedFileComesFirstThenTheWellKnownFile) {
  std::string named = dir_.Write("named.json", ServiceAccount({{"quota_project_id", "billing-1"}}));
  dir_.Write("home/.config/gcloud/application_default_credentials.json", AuthorizedUser());

  auto found = FindDefaultCredentials(
      FakeEnvironment({{"GOOGLE_APPLICATION_CREDENTIALS", named}}, Home(), NoDmi()), ComputeScopes());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->type, "service_account");
  EXPECT_EQ(found->source, named);
  EXPECT_EQ(found->quota_project_id, "billing-1");

  // An empty variable counts as unset.
  found = FindDefaultCredentials(
      FakeEnvironment({{"GOOGLE_APPLICATION_CREDENTIALS", ""}}, Home(), NoDmi()), ComputeScopes());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->type, "authorized_user");
  EXPECT_EQ(found->source, WellKnown());
  EXPECT_EQ(found->quota_project_id, "");
}

TEST_F(CredentialsLookupTest, NamedFileThatIsMissingIsAnErrorNotAFallback) {
  dir_.Write("home/.config/gcloud/application_default_credentials.json", AuthorizedUser());
  std::string missing = dir_.path() + "/missing.json";
  auto found = FindDefaultCredentials(
      FakeEnvironment({{"GOOGLE_APPLICATION_CREDENTIALS", missing}}, Home(), NoDmi()),
      ComputeScopes());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "credentials file " + missing + " (named by GOOGLE_APPLICATION_CREDENTIALS) does not exist");

  found = FindDefaultCredentials(
      FakeEnvironment({{"GOOGLE_APPLICATION_CREDENTIALS", dir_.path()}}, Home(), NoDmi()),
      ComputeScopes());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(), "reading credentials file " + dir_.path() +
                                      " (named by GOOGLE_APPLICATION_CREDENTIALS): Is a directory");
}

TEST_F(CredentialsLookupTest, NothingFoundNamesEveryPlaceLooked) {
  auto found = FindDefaultCredentials(FakeEnvironment({}, Home(), NoDmi()), ComputeScopes());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "no credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set, " + WellKnown() +
                " does not exist, and this machine is not a Compute Engine instance "
                "(GCE_METADATA_HOST is not set and " + NoDmi() +
                " does not name Google Compute Engine)");

  std::string other_machine = dir_.Write("dmi", "Standard PC (Q35 + ICH9, 2009)\n");
  found = FindDefaultCredentials(FakeEnvironment({}, "", other_machine), ComputeScopes());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "no credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set, there is no home "
            "directory for .config/gcloud/application_default_credentials.json, and this machine "
            "is not a Compute Engine instance (GCE_METADATA_HOST is not set and " +
                other_machine + " does not name Google Compute Engine)");
}

TEST_F(CredentialsLookupTest, MetadataServerOnlyWhenNamedOrOnComputeEngine) {
  auto found = FindDefaultCredentials(
      FakeEnvironment({{"GCE_METADATA_HOST", "127.0.0.1:8089"}}, Home(), NoDmi()), ComputeScopes());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->type, "metadata");
  EXPECT_EQ(found->source, "127.0.0.1:8089");

  // Only the DMI answer is read here; no request goes anywhere.
  std::string gce = dir_.Write("dmi-gce", "Google Compute Engine\n");
  found = FindDefaultCredentials(FakeEnvironment({}, Home(), gce), ComputeScopes());
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->type, "metadata");
  EXPECT_EQ(found->source, "169.254.169.254");

  found = FindDefaultCredentials(
      FakeEnvironment({{"GCE_METADATA_HOST", "evil.example/path?x"}}, Home(), NoDmi()),
      ComputeScopes());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(), "GCE_METADATA_HOST is not a host[:port]: \"evil.example/path?x\"");
}

TEST(CredentialsFileTest, MalformedFilesGiveOneClearError) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "not valid JSON (error at byte 1)"},
      {ServiceAccount().substr(0, 300), "not valid JSON (error at byte 301)"},
      {"[1, 2]", "not a JSON object"},
      {R"({"client_id": "x"})", "missing \"type\""},
      {R"({"type": 3})", "\"type\" is not a text"},
      {R"({"type": "external_account"})", "unsupported credentials type \"external_account\""},
      {R"({"type": "impersonated_service_account"})",
       "unsupported credentials type \"impersonated_service_account\""},
      {ServiceAccount({{"client_email", nullptr}}), "missing \"client_email\""},
      {ServiceAccount({{"client_email", ""}}), "\"client_email\" is empty"},
      {ServiceAccount({{"private_key", 42}}), "\"private_key\" is not a text"},
      {ServiceAccount({{"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}),
       "private key does not parse (expected an unencrypted PEM RSA private key)"},
      {ServiceAccount({{"private_key", Key().public_key_pem}}),
       "private key does not parse (expected an unencrypted PEM RSA private key)"},
      {ServiceAccount({{"token_uri", "http://192.0.2.7/token"}}),
       "token_uri: plain http is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost), "
       "use https: \"http://192.0.2.7/token\""},
      {ServiceAccount({{"token_uri", true}}), "\"token_uri\" is not a text"},
      {ServiceAccount({{"quota_project_id", "a\r\nX-Evil: 1"}}), "\"quota_project_id\" is not a project ID"},
      {AuthorizedUser(R"(, "refresh_token": null)"), "missing \"refresh_token\""},
      {R"({"type": "authorized_user", "client_id": "id", "client_secret": ["s"]})",
       "\"client_secret\" is not a text"},
      {AuthorizedUser(R"(, "token_uri": "ftp://example.com/")"),
       "token_uri: not an http or https URL: \"ftp://example.com/\""},
  };
  for (const auto& c : cases) {
    auto found = ParseCredentialsFile(c.content, "/etc/adc.json", ComputeScopes(),
                                      [] { return std::chrono::system_clock::now(); });
    ASSERT_FALSE(found.has_value()) << c.content;
    EXPECT_EQ(found.error().Text(), "credentials file /etc/adc.json: " + c.error) << c.content;
    // Nothing of the key or the secrets shows.
    EXPECT_THAT(found.error().Text(), Not(HasSubstr("MII")));
    EXPECT_THAT(found.error().Text(), Not(HasSubstr("s3cret")));
  }
}

TEST(CredentialsFileTest, TokenURIDefaultsAndLoopbackHTTPIsAccepted) {
  for (const auto& content :
       {AuthorizedUser(), AuthorizedUser(R"(, "token_uri": "http://127.0.0.1:9/token")"),
        ServiceAccount({{"token_uri", nullptr}}), ServiceAccount({{"token_uri", "http://[::1]:9/t"}})}) {
    auto found = ParseCredentialsFile(content, "f", ComputeScopes(),
                                      [] { return std::chrono::system_clock::now(); });
    EXPECT_TRUE(found.has_value()) << content << ": " << found.error().Text();
  }
}

TEST(ComputeScopesTest, SixScopesOfTheComputeApi) {
  std::string joined;
  for (const auto& scope : ComputeScopes()) joined += (joined.empty() ? "" : " ") + scope;
  EXPECT_EQ(joined, gcesim::ExpectedScope());
}

}  // namespace
}  // namespace zembrant::cloud

namespace zembrant::cloud {
namespace {

class CountingSource final : public TokenSource {
 public:
  CountingSource(std::chrono::system_clock::time_point& now, std::optional<std::chrono::seconds> life,
                 bool& fail)
      : now_(now), life_(life), fail_(fail) {}
  base::Result<AccessToken> Fetch(HTTPClient&) override {
    ++fetches;
    if (fail_) return base::Fail("token endpoint down");
    AccessToken token{"token-" + std::to_string(fetches), std::nullopt};
    if (life_) token.expiry = now_ + *life_;
    return token;
  }
  int fetches = 0;

 private:
  std::chrono::system_clock::time_point& now_;
  std::optional<std::chrono::seconds> life_;
  bool& fail_;
};

TEST(CachedTokenSourceTest, FetchesOnFirstUseAndAgainOnlyOnceExpired) {
  auto now = std::chrono::system_clock::now();
  bool fail = false;
  auto source = std::make_unique<CountingSource>(now, std::chrono::seconds(60), fail);
  CountingSource* counter = source.get();
  CachedTokenSource cache(std::move(source), [&] { return now; });
  auto http = NewHTTPClient();
  EXPECT_EQ(counter->fetches, 0) << "nothing is fetched before it is needed";

  EXPECT_EQ(cache.Token(*http).value(), "token-1");
  now += std::chrono::seconds(49);
  EXPECT_EQ(cache.Token(*http).value(), "token-1");
  now += std::chrono::seconds(2);  // less than the margin left
  EXPECT_EQ(cache.Token(*http).value(), "token-2");
  EXPECT_EQ(counter->fetches, 2);

  now += std::chrono::hours(2);
  fail = true;
  auto failed = cache.Token(*http);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "getting an access token: token endpoint down");
  fail = false;
  EXPECT_EQ(cache.Token(*http).value(), "token-4") << "a failure is not remembered";
}

TEST(CachedTokenSourceTest, TokenWithoutLifetimeIsKept) {
  auto now = std::chrono::system_clock::now();
  bool fail = false;
  auto source = std::make_unique<CountingSource>(now, std::nullopt, fail);
  CountingSource* counter = source.get();
  CachedTokenSource cache(std::move(source), [&] { return now; });
  auto http = NewHTTPClient();
  for (int i = 0; i < 3; ++i, now += std::chrono::hours(10)) {
    EXPECT_EQ(cache.Token(*http).value(), "token-1");
  }
  EXPECT_EQ(counter->fetches, 1);
}

TEST(TokenResponseTest, AnswersOfTheTokenEndpoint) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: success
    std::optional<int> lifetime = std::nullopt;
  } cases[] = {
      {200, R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", "", 3599},
      {200, R"({"access_token":"ya29.a","expires_in":"120"})", "", 120},
      {200, R"({"access_token":"ya29.a","token_type":"bearer"})", ""},
      {200, R"({"access_token":"ya29.a","expires_in":-5})", "E: answer has an invalid expires_in"},
      {200, R"({"access_token":"ya29.a","expires_in":"soon"})", "E: answer has an invalid expires_in"},
      {200, R"({"access_token":"ya29.a","token_type":"mac"})", "E: answer has a token_type other than Bearer"},
      {200, R"({"access_token":"ya29.a\r\nX-Injected: 1"})",
       "E: answer has an access_token that is not a token"},
      {200, R"({"access_token":""})", "E: answer has no access_token"},
      {200, R"({"token":"ya29.a"})", "E: answer has no access_token"},
      {200, R"(["ya29.a"])", "E: answer is not a JSON object"},
      {200, R"({"access_token":"ya29.secret-looking)", "E: answer is not JSON"},
      {400, R"({"error":"invalid_grant","error_description":"Bad refresh token s3cret"})",
       "E: HTTP 400: invalid_grant: Bad refresh token [redacted]"},
      {401, R"({"error":{"code":401,"message":"no"}})", "E: HTTP 401: no"},
      {503, "<html>\n  down for s3cret maintenance\n</html>", "E: HTTP 503: <html> down for [redacted] maintenance </html>"},
      {500, "", "E: HTTP 500"},
      {400, R"({"error":"s3cret s3cret"})", "E: HTTP 400: [redacted] [redacted]"},
      {502, std::string(65533, ' ') + "s3cret", "E: HTTP 502"},  // the secret straddles the window
  };
  for (const auto& c : cases) {
    HTTPResponse response;
    response.status = c.status;
    response.body = c.body;
    auto token = ParseTokenResponse(response, "E", {"s3cret", "redact"}, now);
    if (c.error.empty()) {
      ASSERT_TRUE(token.has_value()) << c.body << ": " << token.error().Text();
      EXPECT_EQ(token->value, "ya29.a");
      if (c.lifetime) {
        EXPECT_EQ(token->expiry, now + std::chrono::seconds(*c.lifetime));
      } else {
        EXPECT_FALSE(token->expiry.has_value());
      }
    } else {
      ASSERT_FALSE(token.has_value()) << c.body;
      EXPECT_EQ(token.error().Text(), c.error) << c.body;
      EXPECT_THAT(token.error().Text(), Not(HasSubstr("ya29")));
    }
  }
}

TEST(CredentialsEnvironmentTest, TheHomeIsTheOneTheCallerNames) {
  EXPECT_EQ(CredentialsEnvironment::FromProcess("/somewhere/else").home, "/somewhere/else");
  EXPECT_EQ(CredentialsEnvironment::FromProcess("").home, "");
}

}  // namespace
}  // namespace zembrant::cloud
