/*
 * Runs whole listings through NewGCPClient and GetInstances against a simulated Compute Engine
 * server, then checks both the returned instances or error text and the requests the server
 * recorded. A test starts the simulator, builds client options from it, lists, and reads the
 * request log. The order matters: the endpoint and the credentials files are derived from the
 * running simulator and from options_, so options built before a restart no longer match it. Page
 * and token numbers start at 1 with each simulator, which lets tests name exact tokens such as
 * page-2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zembrant/cloud/google_client.h"
#include "pkg/zembrant/cloud/google_test_support.h"
#include "tools/gce-sim/gce_sim.h"

namespace zembrant::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeEnvironment;
using testing::ScratchDir;

// The exact target of a first page request. Later pages must repeat it unchanged and append only
// &pageToken=..., so a change to the query or the field list has to be made here as well.
constexpr std::string_view kFirstPage =
    "/compute/v1/projects/test-project/aggregated/instances?alt=json&fields=nextPageToken%2Citems%"
    "28Name%2CNetworkInterfaces%2CLabels%29&prettyPrint=false";

// One key pair shared by the tests of this process, since generating RSA keys is slow. Start
// registers its public half with the simulator, and ServiceAccount signs with it by default.
const gcesim::RsaKeyPair& Key() {
  static const gcesim::RsaKeyPair key = *gcesim::GenerateRsaKeyPair();
  return key;
}

std::vector<gcesim::SimInstance> Fleet(int count) {
  gcesim::FleetShape shape;
  shape.count = count;
  shape.zones = 1;  // one scope per page keeps the listing order predictable
  shape.cycled_labels["env"] = {"prod", "dev"};
  return gcesim::GenerateFleet(shape);
}

// What the listing must make of the emulator's instances.
std::vector<Instance> Expected(const std::vector<gcesim::SimInstance>& fleet) {
  // Mirrors the page reader's rules: only the first network interface and its first access config
  // count, and an absent address becomes empty. Each instance must have a name and at least one
  // interface, because the const operator[] used here must not be given an absent key.
  std::vector<Instance> out;
  for (const auto& sim : fleet) {
    Instance i;
    i.Name = sim.api["name"];
    const auto& nic = sim.api["networkInterfaces"][0];
    i.PrivateAddress = nic.value("networkIP", "");
    if (nic.contains("accessConfigs")) i.PublicAddress = nic["accessConfigs"][0].value("natIP", "");
    if (sim.api.contains("labels")) {
      for (auto& [k, v] : sim.api["labels"].items()) i.Labels[k] = v;
    }
    out.push_back(i);
  }
  return out;
}

class GoogleClientTest : public ::testing::Test {
 protected:
  // Replaces any earlier simulator, so the request log and the token counter start afresh. A test
  // may call it several times, as the loops below do.
  void Start(gcesim::SimOptions options) {
    options.service_account_public_key_pem = Key().public_key_pem;
    // Copied before the move below and after the public key is set, so the credentials files
    // written later hold the same values the server checks.
    options_ = options;
    auto sim = gcesim::GceSim::Start(std::move(options));
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
  }
  void Start(std::vector<gcesim::SimInstance> fleet, int page_size = 500) {
    gcesim::SimOptions options;
    options.instances = std::move(fleet);
    options.page_size = page_size;
    Start(std::move(options));
  }

  // Needs a started simulator, as it reads its endpoint. Only the given variables reach the
  // client's environment, so credentials on the machine running the tests play no part.
  GoogleClientOptions Options(std::map<std::string, std::string> variables) {
    GoogleClientOptions o;
    o.endpoint = sim_->endpoint();
    o.environment = FakeEnvironment(std::move(variables), "", dir_.path() + "/no-dmi");
    return o;
  }
  // Writes user.json from options_, so its secrets match the server's unless the test changes
  // options_ after Start. A non-empty quota is sent as the user project header.
  GoogleClientOptions AuthorizedUser(const std::string& quota = "") {
    return Options({{"GOOGLE_APPLICATION_CREDENTIALS",
                     dir_.Write("user.json", gcesim::AuthorizedUserFile(*sim_, options_, quota))}});
  }
  // Passing a key other than Key() gives a file whose signatures the simulator cannot verify.
  GoogleClientOptions ServiceAccount(const gcesim::RsaKeyPair& key = Key()) {
    return Options({{"GOOGLE_APPLICATION_CREDENTIALS",
                     dir_.Write("sa.json", gcesim::ServiceAccountFile(*sim_, options_, key))}});
  }

  // Makes a new client for each call, so no token is carried over from an earlier listing. A
  // creation error and a listing error come back the same way.
  base::Result<std::vector<Instance>> List(GoogleClientOptions options,
                                           std::string_view project = "test-project") {
    auto client = NewGCPClient(std::move(options));
    if (!client) return base::Fail(client.error());
    return client->GetInstances(project);
  }

  // The closing slash keeps metadata requests out, whose paths start with /computeMetadata/.
  std::vector<gcesim::RecordedRequest> Pages() const { return sim_->requests("/compute/"); }
  std::vector<gcesim::RecordedRequest> Tokens() const { return sim_->requests("/token"); }

  ScratchDir dir_;
  // What the server was started with, and the source of the credentials files. Changing it after
  // Start makes the file and the server disagree.
  gcesim::SimOptions options_;
  std::unique_ptr<gcesim::GceSim> sim_;
};

// Pins the bytes of both requests, the token exchange and the page, so that an unintended change
// to a parameter, its order or a header shows up here.
TEST_F(GoogleClientTest, AuthorizedUserListsWithTheExactRequest) {
  auto fleet = Fleet(3);
  Start(fleet);
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, Expected(fleet));

  auto tokens = Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].body,
            "grant_type=refresh_token&client_id=sim-client-id&client_secret=sim-client-secret&"
            "refresh_token=sim-refresh-token");

  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "GET");
  EXPECT_EQ(pages[0].target, kFirstPage);
  EXPECT_EQ(pages[0].body, "");
  EXPECT_EQ(pages[0].Header("Authorization"), "Bearer ya29.sim-token-1");
  EXPECT_THAT(pages[0].Header("User-Agent"), ::testing::MatchesRegex("zembrant/[0-9]+\\.[0-9]+\\.[0-9]+ compute/v1"));
  EXPECT_THAT(pages[0].Header("x-goog-api-client"),
              ::testing::MatchesRegex("gl-cpp/[a-z]+-[0-9]+\\.[0-9]+ zembrant/[0-9]+\\.[0-9]+\\.[0-9]+"));
  // Goes over the header names themselves, so a user project header sent with an empty value would
  // fail too.
  for (const auto& [name, value] : pages[0].headers) EXPECT_NE(name, "X-Goog-User-Project");
}

TEST_F(GoogleClientTest, QuotaProjectTravelsAsUserProjectHeader) {
  Start(Fleet(1));
  ASSERT_TRUE(List(AuthorizedUser("billing-project")).has_value());
  EXPECT_EQ(Pages().at(0).Header("X-Goog-User-Project"), "billing-project");
}

// Five instances at two per page make three pages (2 + 2 + 1), all served with the one token
// obtained from the signed assertion.
TEST_F(GoogleClientTest, ServiceAccountSignsAJwtTheTokenEndpointAccepts) {
  auto fleet = Fleet(5);
  Start(fleet, 2);
  auto list = List(ServiceAccount());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, Expected(fleet));
  auto tokens = Tokens();
  ASSERT_EQ(tokens.size(), 1u) << "one token for three pages";
  EXPECT_THAT(tokens[0].body,
              StartsWith("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  EXPECT_EQ(Pages().size(), 3u);
}

// The file is signed with a key the simulator does not know, so the token request is refused and
// no page request may follow.
TEST_F(GoogleClientTest, WrongServiceAccountKeyFailsAtTheFirstPageWithoutLeakingTheAssertion) {
  Start(Fleet(3));
  auto other = *gcesim::GenerateRsaKeyPair();
  auto list = List(ServiceAccount(other));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "getting an access token: " + sim_->token_uri() +
                                     ": HTTP 400: invalid_grant: Invalid JWT Signature.");
  EXPECT_EQ(list.error().Code(), 400u);
  EXPECT_TRUE(Pages().empty());
  // The 10 skips the length of "assertion=", leaving the signed JWT that was really sent.
  std::string assertion = Tokens().at(0).body.substr(Tokens().at(0).body.find("assertion=") + 10);
  // Looks for the first 40 characters only, so an error that quotes a shortened assertion is
  // caught as well.
  EXPECT_THAT(list.error().Text(), Not(HasSubstr(assertion.substr(0, 40))));
}

TEST_F(GoogleClientTest, RefusedRefreshTokenIsReportedWithoutTheSecrets) {
  gcesim::SimOptions options;
  options.instances = Fleet(1);
  options.refresh_token = "the-server-wants-another";
  Start(options);
  // Must come after Start, which overwrites options_. The server keeps its own token and the file
  // gets this one, so the refresh is refused.
  options_.refresh_token = "r3fresh-s3cret";  // what the file holds
  auto list = List(AuthorizedUser());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "getting an access token: " + sim_->token_uri() + ": HTTP 400: invalid_grant: Bad Request");
}

// The simulator quotes the received header in its 403 answer, once as JSON and once as plain text,
// and the token must be replaced in both before it reaches the error text.
TEST_F(GoogleClientTest, AnErrorAnswerQuotingTheAuthorizationHeaderShowsNoToken) {
  for (auto echo : {gcesim::SimOptions::Echo::kJSON, gcesim::SimOptions::Echo::kText}) {
    gcesim::SimOptions options;
    options.instances = Fleet(1);
    options.echo_authorization = echo;
    Start(options);
    auto list = List(AuthorizedUser());
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), echo == gcesim::SimOptions::Echo::kJSON
                                       ? "Compute Engine API: HTTP 403: Request denied for Authorization: Bearer [redacted]"
                                       : "Compute Engine API: HTTP 403: PERMISSION_DENIED: Request denied for "
                                         "Authorization: Bearer [redacted]");
    // Shows that a real token was sent and could have been quoted. It is number 1 in both rounds
    // because each round starts a new simulator.
    EXPECT_EQ(Pages().at(0).Header("Authorization"), "Bearer ya29.sim-token-1");
  }
}

// The secrets contain a space, slashes, a plus and an equals sign, so their raw and form-encoded
// spellings differ and redaction has to cover both.
TEST_F(GoogleClientTest, ATokenErrorQuotingTheFormShowsNoSecretInAnyForm) {
  for (auto echo : {gcesim::SimOptions::Echo::kJSON, gcesim::SimOptions::Echo::kText}) {
    gcesim::SimOptions options;
    options.instances = Fleet(1);
    options.client_secret = "cl1ent s3cret";
    options.refresh_token = "1//r3fresh+s3cret=";
    options.echo_token_request = echo;
    Start(options);
    for (bool user : {true, false}) {
      SCOPED_TRACE(user ? "authorized user" : "service account");
      auto list = List(user ? AuthorizedUser() : ServiceAccount());
      ASSERT_FALSE(list.has_value());
      // Both rounds of the inner loop use the same simulator, so the latest token request is the
      // one that belongs to this listing.
      std::string body = Tokens().back().body;
      std::string text = list.error().Text();
      EXPECT_THAT(text, HasSubstr("HTTP 400: invalid_grant"));
      EXPECT_THAT(text, HasSubstr("[redacted]"));
      if (user) {
        // Confirms the encoded spelling was on the wire. The fragments searched for next, r3fresh
        // and s3cret, are letters and digits that encoding leaves alone, so they would show up in
        // either spelling.
        EXPECT_THAT(body, HasSubstr("refresh_token=1%2F%2Fr3fresh%2Bs3cret%3D"));
        EXPECT_THAT(text, Not(HasSubstr("r3fresh")));
        EXPECT_THAT(text, Not(HasSubstr("s3cret")));
      } else {
        std::string assertion = body.substr(body.find("assertion=") + 10);
        // From the last dot on, the assertion is its signature, the part that makes the JWT
        // usable.
        EXPECT_THAT(text, Not(HasSubstr(assertion.substr(assertion.rfind('.')))));
      }
    }
  }
}

// No credentials file is named here, only the metadata host, so the token has to come from the
// metadata server by a plain GET instead of a POST to the token endpoint.
TEST_F(GoogleClientTest, MetadataServerTokenNeedsTheFlavorHeader) {
  auto fleet = Fleet(2);
  Start(fleet);
  auto list = List(Options({{"GCE_METADATA_HOST", sim_->metadata_host()}}));
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, Expected(fleet));
  auto metadata = sim_->requests("/computeMetadata/");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].method, "GET");
  EXPECT_EQ(metadata[0].target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(metadata[0].Header("Metadata-Flavor"), "Google");
  EXPECT_EQ(Pages().at(0).Header("Authorization"), "Bearer ya29.sim-token-1");
}

// Seven instances at four per page give pages of 4 and 3. The order of the result is compared too,
// so pages must be appended as they arrive.
TEST_F(GoogleClientTest, TwoPagesCarryTheNextPageToken) {
  auto fleet = Fleet(7);
  Start(fleet, 4);
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, Expected(fleet));
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, kFirstPage);
  EXPECT_EQ(pages[1].target, std::string(kFirstPage) + "&pageToken=page-2");
}

// Page 3 points back to page-2, which was already followed. The circle is two pages long, so
// comparing a token with only the one before it would not notice it.
TEST_F(GoogleClientTest, PageTokensGoingRoundInACircleEndTheWalk) {
  gcesim::SimOptions options;
  options.instances = Fleet(6);
  options.page_size = 2;
  options.scripted_pages[3].body = R"({"items": {"zones/a": {"instances": [{"name": "x"}]}}, "nextPageToken": "page-2"})";
  Start(options);
  auto list = List(AuthorizedUser());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "Compute Engine API: the next page token repeats an earlier one");
  // The repeat is recognised when page 3 is read, before a fourth request goes out.
  EXPECT_EQ(Pages().size(), 3u);
}

TEST_F(GoogleClientTest, PageTokenIsQueryEscaped) {
  gcesim::SimOptions options;
  // A first page with a token and no items is valid, so the walk goes on. The simulator then
  // refuses the made-up token, but the recorded target still shows how it was escaped: space to +,
  // / to %2F, + to %2B, = to %3D and & to %26.
  options.scripted_pages[1].body = R"({"nextPageToken": "a b/c+d=e&f"})";
  Start(options);
  auto list = List(AuthorizedUser());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "Compute Engine API: HTTP 400: Invalid value for field 'pageToken'.");
  ASSERT_EQ(Pages().size(), 2u);
  EXPECT_EQ(Pages()[1].target, std::string(kFirstPage) + "&pageToken=a+b%2Fc%2Bd%3De%26f");
}

// 2,345 instances at 100 per page need 24 pages, the last with 45. A lost or doubled instance
// would make the sorted lists differ.
TEST_F(GoogleClientTest, ManyPagesAcrossZonesKeepEveryInstanceOnce) {
  gcesim::FleetShape shape;
  shape.count = 2345;
  shape.zones = 4;
  shape.labels["team"] = "infra";
  auto fleet = gcesim::GenerateFleet(shape);
  Start(fleet, 100);
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(Pages().size(), 24u);
  EXPECT_EQ(Tokens().size(), 1u);
  // Scopes of one page come in the server's order; compare as sets.
  auto want = Expected(fleet);
  // Sorting by name alone gives one fixed order only while the names in the fleet are unique.
  auto byName = [](const Instance& a, const Instance& b) { return a.Name < b.Name; };
  std::sort(list->begin(), list->end(), byName);
  std::sort(want.begin(), want.end(), byName);
  EXPECT_EQ(*list, want);
}

TEST_F(GoogleClientTest, EmptyProjectAndNoContentGiveAnEmptyList) {
  Start(Fleet(0));
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_TRUE(list->empty());

  gcesim::SimOptions options;
  // A 204 answer has no body to parse and still has to count as an empty page, not as invalid
  // JSON.
  options.scripted_pages[1].status = 204;
  Start(options);
  list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

TEST_F(GoogleClientTest, MissingAddressesAreListedEmpty) {
  gcesim::FleetShape shape;
  shape.count = 2;
  shape.public_base = "";
  auto fleet = gcesim::GenerateFleet(shape);
  // An instance with nothing but a name. Expected cannot be used in this test because it reads
  // networkInterfaces[0] without a check.
  gcesim::SimInstance bare;
  bare.api = {{"name", "bare"}};
  fleet.push_back(bare);
  Start(fleet);
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& instance : *list) EXPECT_EQ(instance.PublicAddress, "") << instance.Name;
  // The initialiser order is public address, private address, name, labels.
  EXPECT_THAT(*list, ::testing::Contains(Instance{"", "", "bare", {}}));
  EXPECT_THAT(*list, ::testing::Contains(Instance{"", "10.0.0.1", "instance-00000", {}}));
}

// A raw slash would split the project into two path segments and a raw question mark would start
// the query. In the path a space becomes %20, whereas in the page token it becomes +.
TEST_F(GoogleClientTest, ProjectIsEscapedAsOnePathSegment) {
  gcesim::SimOptions options;
  options.project = "odd project/1?x";
  options.instances = Fleet(1);
  Start(options);
  auto list = List(AuthorizedUser(), "odd project/1?x");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_THAT(Pages().at(0).target,
              StartsWith("/compute/v1/projects/odd%20project%2F1%3Fx/aggregated/instances?alt=json&"));
}

// Every failing page fails the whole listing: no partial list.
TEST_F(GoogleClientTest, FailingPagesGiveOneErrorAndNoList) {
  // One broken page with the full error text it must produce. A code of 0 means the error's code
  // is not checked.
  struct Case {
    const char* name;
    gcesim::ScriptedPage page;
    std::string error;
    uint64_t code;
  };
  auto scripted = [](int status, std::string body, std::string type = "application/json") {
    gcesim::ScriptedPage p;
    p.status = status;
    p.body = std::move(body);
    p.content_type = std::move(type);
    return p;
  };
  // 2,013 characters, of which the error may quote the first 512 followed by dots.
  std::string long_body = "<html>" + std::string(2000, 'x') + "</html>";
  // Messages are put on one line with runs of white space reduced to a single space, and a
  // redirect is reported, not followed. In the 50 MB case the text ends inside a string: 19
  // opening characters plus 52,428,800 make 52,428,819, so the error is at the byte after.
  std::vector<Case> cases = {
      {"json error", scripted(503, R"({"error":{"code":503,"message":"Backend   unavailable\n, retry","status":"UNAVAILABLE"}})"),
       "Compute Engine API: HTTP 503: Backend unavailable , retry", 503},
      {"html error", scripted(502, "<html>\n<b>Bad gateway</b>\n</html>\n", "text/html"),
       "Compute Engine API: HTTP 502: <html> <b>Bad gateway</b> </html>", 502},
      {"empty error", scripted(500, ""), "Compute Engine API: HTTP 500: no message in the response", 500},
      {"long error", scripted(500, long_body, "text/html"),
       "Compute Engine API: HTTP 500: " + long_body.substr(0, 512) + "...", 500},
      {"redirect", scripted(302, ""), "Compute Engine API: HTTP 302: no message in the response", 302},
      {"not json", scripted(200, "<html>hello</html>"),
       "Compute Engine API: invalid instance list page: not valid JSON (error at byte 1)", 0},
      {"items not an object", scripted(200, R"({"items": [1], "nextPageToken": "page-3"})"),
       "Compute Engine API: invalid instance list page: items is an array, expected an object", 0},
      {"wrong types", scripted(200, R"({"items": {"zones/a": {"instances": [{"name": ["x"]}]}}})"),
       "Compute Engine API: invalid instance list page: items[\"zones/a\"].instances[0]: name is an "
       "array, expected a text", 0},
      {"50 MB", scripted(200, "{\"nextPageToken\": \"" + std::string(50 << 20, 'x')),
       "Compute Engine API: invalid instance list page: not valid JSON (error at byte 52428820)", 0},
      {"repeated token", scripted(200, R"({"nextPageToken": "page-2"})"),
       "Compute Engine API: the next page token repeats an earlier one", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gcesim::SimOptions options;
    options.instances = Fleet(6);
    options.page_size = 2;
    // Breaks the second of three pages, after two instances have been read from the first, so a
    // partial list would be noticed.
    options.scripted_pages[2] = c.page;
    Start(options);
    auto list = List(AuthorizedUser());
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), c.error);
    if (c.code != 0) {
      EXPECT_EQ(list.error().Code(), c.code);
    }
    EXPECT_EQ(Pages().size(), 2u) << "the walk stops at the failing page";
  }
}

TEST_F(GoogleClientTest, OversizedAndStalledPagesAreAbandoned) {
  gcesim::SimOptions options;
  options.instances = Fleet(600);
  options.scripted_pages[1].stall = std::chrono::seconds(10);
  options.scripted_pages[1].stall_after = 0;
  Start(options);
  auto client_options = AuthorizedUser();
  // Far below the 10 second stall, so the client has to give up before the simulator would answer.
  client_options.limits.stall_timeout = std::chrono::seconds(1);
  auto list = List(client_options);
  ASSERT_FALSE(list.has_value());
  // The error names the URL without its query string.
  EXPECT_EQ(list.error().Text(), "GET " + sim_->endpoint() +
                                     "compute/v1/projects/test-project/aggregated/instances: no "
                                     "data received for 1 s, request abandoned");

  options.scripted_pages.clear();
  Start(options);
  // The options are built again because the restart gave a new simulator, with its own endpoint
  // and token address.
  client_options = AuthorizedUser();
  // 64 << 10 is 65,536 bytes, less than the page of instances the simulator now sends in full.
  client_options.limits.max_body_bytes = 64 << 10;
  list = List(client_options);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "GET " + sim_->endpoint() +
                                     "compute/v1/projects/test-project/aggregated/instances: "
                                     "response body exceeds 65536 bytes");
}

// Both halves walk three pages. With an hour of validity one token serves them all; with five
// seconds each page needs a new one.
TEST_F(GoogleClientTest, TokenIsRefreshedOnlyOnceExpired) {
  gcesim::SimOptions options;
  options.instances = Fleet(6);
  options.page_size = 2;
  options.token_expires_in = 3600;
  Start(options);
  ASSERT_TRUE(List(AuthorizedUser()).has_value());
  EXPECT_EQ(Tokens().size(), 1u);

  // A token with less than the safety margin left counts as expired.
  options.token_expires_in = 5;
  Start(options);
  auto list = List(AuthorizedUser());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(Tokens().size(), 3u);
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 3u);
  // The third page must carry the third token, which shows that the new token is used and not
  // merely fetched.
  EXPECT_EQ(pages[2].Header("Authorization"), "Bearer ya29.sim-token-3");
}

TEST_F(GoogleClientTest, ClientCreationRefusesCleartextOutsideLoopback) {
  Start(Fleet(1));
  auto options = AuthorizedUser();
  // Replaces the simulator's loopback address with another host, for which plain http is refused
  // when the client is made.
  options.endpoint = "http://compute.example.com/";
  auto client = NewGCPClient(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(),
            "couldn't initialize GCP client: endpoint: plain http is accepted only for loopback "
            "hosts (127.0.0.0/8, ::1, localhost), use https: \"http://compute.example.com/\"");

  // The file lacks its closing brace: it is 12 bytes long, so the parser reports byte 13, just
  // past the end.
  options = Options({{"GOOGLE_APPLICATION_CREDENTIALS", dir_.Write("bad.json", "{\"type\": \"x\"")}});
  client = NewGCPClient(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(), "couldn't initialize GCP client: credentials file " + dir_.path() +
                                       "/bad.json: not valid JSON (error at byte 13)");
  EXPECT_TRUE(sim_->requests().empty()) << "nothing is sent while the client is made";
}

TEST_F(GoogleClientTest, EndpointWithoutTrailingSlashIsCompleted) {
  Start(Fleet(1));
  auto options = AuthorizedUser();
  // The simulator's endpoint ends in a slash. Without it, joining must still give the same target,
  // with neither a lost nor a doubled slash.
  options.endpoint.pop_back();
  ASSERT_TRUE(List(options).has_value());
  EXPECT_EQ(Pages().at(0).target, kFirstPage);
}

}  // namespace
}  // namespace zembrant::cloud
