// Every command at debug level, with real throwaway credentials: a service
// account whose RSA key the emulator checks the JWT against, an authorized
// user with a refresh token, the metadata server, the TLS client key. No
// private key, access token, refresh token, client secret or JWT assertion
// may reach standard output or standard error, also when a server quotes
// them back in its error answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"
#include "tools/fleet-sim/child.h"
#include "tools/gce-sim/gce_sim.h"
#include "tools/netns/netns.h"

namespace zembrant::secretstest {
namespace {

using fanouttest::FleetRun;
using fanouttest::FleetRunOptions;
using gcesim::SimOptions;
using ::testing::HasSubstr;
using Echo = SimOptions::Echo;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kClientSecret = "GOCSPX-zsecretClientSecret9f2Qx";
// Real refresh tokens start so; the slashes change when form-encoded.
constexpr const char* kRefreshToken = "1//0zsecretRefreshToken-Wq8_vT3kP+e=";
// The emulator starts its access tokens with this, so ExpectAbsent can search for the prefix
// without knowing a whole token.
constexpr const char* kTokenPrefix = "ya29.a0zsecretAccessToken-";

// As an HTML form sends it.
std::string formEncoded(const std::string& text) {
  // Letters, digits and - _ . ~ pass through; other bytes become % and two uppercase hex digits.
  // The loop variable is unsigned so that bytes above 127 give valid indexes into this table.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high four bits give the first digit, the low four the second: '/' is 0x2F and becomes
      // %2F, '+' is 0x2B and becomes %2B.
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// What must not show, in every form it could take on the way out.
class Secrets {
 public:
  // Records the text raw, form-encoded, JSON-escaped, and JSON-escaped with slashes escaped as
  // well. Forms may coincide and the same secret may be added again; that costs nothing but a
  // repeated search.
  void Add(const std::string& what, const std::string& text) {
    if (text.size() < 8) return;  // too short to search for meaningfully
    std::string json = nlohmann::json(text).dump();
    // Drops the quotes that dump() puts around the string, since a leak may sit inside a longer
    // JSON string.
    json = json.substr(1, json.size() - 2);
    std::string slashed = json;
    // Turns 1//0z into 1\/\/0z, as some JSON writers do. Stepping by 2 passes the new backslash
    // and the slash itself; a step of 1 would find the same slash again and loop forever.
    for (size_t at = 0; (at = slashed.find('/', at)) != std::string::npos; at += 2) slashed.insert(at, "\\");
    for (const std::string& form : {text, formEncoded(text), json, slashed}) forms_.push_back({what, form});
  }
  // Each body line of a PEM key, and the whole base64 in one piece.
  void AddPem(const std::string& what, const std::string& pem) {
    // Single lines catch a key printed with its line breaks, real or escaped; the joined text
    // catches one printed without them. A short last line is dropped by Add but still counts in
    // the joined text.
    std::stringstream ss(pem);
    std::string joined;
    for (std::string line; std::getline(ss, line);) {
      if (line.empty() || line.rfind("-----", 0) == 0) continue;
      Add(what + " (PEM line)", line);
      joined += line;
    }
    Add(what + " (base64)", joined);
  }

  // Checks both streams; `label` names the run.
  void ExpectAbsent(const FleetRun& run, const std::string& label) const {
    for (const auto& [stream, text] : {std::pair{"standard output", &run.out}, {"standard error", &run.err}}) {
      // These two searches need no recorded secret, so they also catch a key or token that was not
      // added beforehand.
      EXPECT_THAT(*text, ::testing::Not(HasSubstr("PRIVATE KEY"))) << label << ": " << stream;
      EXPECT_THAT(*text, ::testing::Not(HasSubstr(kTokenPrefix))) << label << ": " << stream;
      for (const auto& [what, form] : forms_) {
        size_t at = text->find(form);
        // The failure message quotes up to 120 characters from the match, to show where the secret
        // got out.
        EXPECT_EQ(at, std::string::npos) << label << ": " << what << " on " << stream << ": ..."
                                         << text->substr(at == std::string::npos ? 0 : at, 120);
      }
    }
  }

 private:
  // Pairs of description and searched form. The list grows during a test, so a later run is also
  // checked against the secrets of earlier ones.
  std::vector<std::pair<std::string, std::string>> forms_;
};

enum class Creds { kServiceAccount, kAuthorizedUser, kMetadata };
const char* credsName(Creds c) {
  return c == Creds::kServiceAccount ? "service account" : c == Creds::kAuthorizedUser ? "authorized user" : "metadata";
}

// The RSA key is shared by the suite; the emulator, directory and secrets belong to one test. A
// test calls StartSim, then Run, AddSeenSecrets and ExpectAbsent in that order, because tokens and
// assertions are known only once the run has sent them.
class SecretsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's own emulator and the fleet's agents must share one network.
    auto entered = netns::EnterPrivateNetworkOnce();
    // Kept rather than reported here, so that SetUp can skip each test with the reason.
    if (!entered) no_network_ = entered.error().Text();
    auto key = gcesim::GenerateRsaKeyPair();
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new gcesim::RsaKeyPair(*key);
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    if (!no_network_.empty()) GTEST_SKIP() << "no private network namespace: " << no_network_;
    dir_ = temp_.path();
    secrets_.AddPem("service account key", key_->private_key_pem);
    secrets_.Add("client secret", kClientSecret);
    secrets_.Add("refresh token", kRefreshToken);
  }
  void TearDown() override {
    sim_.reset();
  }

  // The inventory of the fleet the tool runs beside: two hosts at the
  // fleet's addresses, in the fleet's project.
  void StartSim(Echo token_echo = Echo::kNone, Echo authorization_echo = Echo::kNone) {
    SimOptions o;
    o.project = "fleet-sim";
    o.instances = gcesim::GenerateFleet({.count = 2, .public_base = "127.1.0.1", .private_base = "127.2.0.1"});
    // The emulator gets the public half of the key whose private half goes into sa.json, so it can
    // check the signatures of the tool's assertions.
    o.service_account_public_key_pem = key_->public_key_pem;
    o.client_id = "zembrant-secrets.apps.example";
    o.client_secret = kClientSecret;
    o.refresh_token = kRefreshToken;
    o.token_prefix = kTokenPrefix;
    o.echo_token_request = token_echo;
    o.echo_authorization = authorization_echo;
    options_ = o;
    auto sim = gcesim::GceSim::Start(o);
    ASSERT_TRUE(sim) << sim.error().Text();
    // A second call within a test replaces the emulator, and the new one starts with no recorded
    // requests. The credentials files are rewritten below because they are made from the running
    // emulator.
    sim_ = std::move(*sim);
    WriteFile(dir_ + "/sa.json", gcesim::ServiceAccountFile(*sim_, options_, *key_));
    WriteFile(dir_ + "/user.json", gcesim::AuthorizedUserFile(*sim_, options_));
  }

  // Runs the tool beside a two-host fleet with `creds`, keeping the fleet's
  // files so that its TLS client key joins the secrets. "{fleet}" in the
  // tool's arguments names the fleet's directory.
  FleetRun Run(Creds creds, std::vector<std::string> tool, bool json = false) {
    // The metadata case becomes an empty path, which the overload below reads as a request to use
    // the metadata server.
    return Run(creds == Creds::kServiceAccount   ? dir_ + "/sa.json"
               : creds == Creds::kAuthorizedUser ? dir_ + "/user.json"
                                                 : std::string(),
               std::move(tool), json);
  }
  // The same with GOOGLE_APPLICATION_CREDENTIALS naming `credentials`, or
  // the metadata server when it is empty.
  FleetRun Run(const std::string& credentials, std::vector<std::string> tool, bool json = false) {
    FleetRunOptions o;
    // Each run gets its own directory, fleet1, fleet2 and so on, so one fleet's keys do not
    // overwrite another's.
    std::string fleet_dir = dir_ + "/fleet" + std::to_string(++runs_);
    for (std::string& arg : tool) {
      // Replaces the first "{fleet}" in an argument; 7 is its length. In the first run
      // "{fleet}/tls/key.key" becomes the path of that file under fleet1.
      if (size_t at = arg.find("{fleet}"); at != std::string::npos) arg.replace(at, 7, fleet_dir);
    }
    o.fleet = {"--hosts", "2", "--dir", fleet_dir};
    // The test process has already entered the private network in SetUpTestSuite; a separate one
    // for the fleet would cut the tool off from the emulator.
    o.own_network = false;
    o.json = json;
    // Unsetting the variable first keeps credentials from the caller's environment out of the
    // metadata runs; the other runs set it again below. Going through env also allows the dot in
    // GCP.ENDPOINT, which a shell assignment would not.
    o.prefix = {"/usr/bin/env", "-u", "GOOGLE_APPLICATION_CREDENTIALS", "GCP.ENDPOINT=" + sim_->endpoint()};
    o.prefix.push_back(credentials.empty() ? "GCE_METADATA_HOST=" + sim_->metadata_host()
                                           : "GOOGLE_APPLICATION_CREDENTIALS=" + credentials);
    o.tool = {"--loglevel", "debug"};
    o.tool.insert(o.tool.end(), tool.begin(), tool.end());
    FleetRun run = fanouttest::RunInFleet(o);
    std::string key = ReadFile(fleet_dir + "/tls/key.key");
    // Without this check a missing or empty key file would add no secrets, and the later search
    // would pass without having looked for the key.
    EXPECT_THAT(key, HasSubstr("PRIVATE KEY")) << "the fleet's TLS client key";
    secrets_.AddPem("TLS client key", key);
    secrets_.AddPem("TLS CA key", ReadFile(fleet_dir + "/tls/ca.key"));
    return run;
  }

  // The access tokens and assertions the emulator saw, as secrets.
  void AddSeenSecrets() {
    // Walks all requests the current emulator has recorded, not just those of the last run, so
    // earlier tokens are added again.
    for (const auto& r : sim_->requests()) {
      std::string auth = r.Header("Authorization");
      if (auth.rfind("Bearer ", 0) == 0) secrets_.Add("access token", auth.substr(7));
      size_t at = r.body.find("assertion=");
      if (at != std::string::npos) {
        // The value starts after the 10 characters of "assertion=" and runs to the next '&': in
        // "assertion=abc&x" that is 13 - 0 - 10 = 3 characters. With no '&' the count becomes huge
        // and substr stops at the end of the body.
        std::string assertion = r.body.substr(at + 10, r.body.find('&', at) - at - 10);
        secrets_.Add("JWT assertion", assertion);
        // The part after the last dot is searched for separately, so a signature that leaks
        // without the rest of the assertion is found too.
        secrets_.Add("JWT signature", assertion.substr(assertion.rfind('.') + 1));
      }
    }
  }

  // Empty when the private network was entered; otherwise the error text.
  static inline std::string no_network_;
  static inline gcesim::RsaKeyPair* key_ = nullptr;
  testsupport::TempDir temp_{"zembrant-secrets"};
  std::string dir_;
  int runs_ = 0;
  SimOptions options_;
  std::unique_ptr<gcesim::GceSim> sim_;
  Secrets secrets_;
};

// Reads the "level" field of each host's line, so it suits runs with JSON output.
std::vector<std::string> hostLevels(const FleetRun& run) {
  std::vector<std::string> levels;
  for (const auto& [host, line] : run.HostLines()) levels.push_back(line["level"]);
  return levels;
}

TEST_F(SecretsTest, FleetCommandsAtDebugLevel) {
  StartSim();
  const std::vector<std::vector<std::string>> commands = {
      {"run", "uptime -a"},        {"service", "start", "nginx"},   {"service", "stop", "nginx"},
      {"service", "restart", "nginx"},  {"service", "status", "nginx"},
  };
  for (Creds creds : {Creds::kServiceAccount, Creds::kAuthorizedUser, Creds::kMetadata}) {
    for (const auto& command : commands) {
      std::string label = std::string(credsName(creds)) + ": " + command[0] + " " + command[1];
      // The start command runs with JSON output and the others with text, so each kind of
      // credentials is tried with both formats.
      FleetRun run = Run(creds, command, /*json=*/command[1] == "start");
      ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
      EXPECT_EQ(run.err, "") << label;
      EXPECT_THAT(run.out, HasSubstr("Using Application Default Credentials")) << label;
      if (command[1] == "start") {
        EXPECT_EQ(hostLevels(run), (std::vector<std::string>{"info", "info"})) << label << "\n" << run.out;
      } else {
        EXPECT_THAT(run.out, HasSubstr("instance-00001")) << label << "\n" << run.out;
      }
      // Must come before the search, which otherwise would not know the tokens and assertions of
      // this run.
      AddSeenSecrets();
      secrets_.ExpectAbsent(run, label);
    }
  }
  // The secrets were in use: each grant reached the emulator and every
  // listing carried a token.
  int jwt = 0, refresh = 0, metadata = 0, listed = 0;
  // Each comparison adds 0 or 1. The expected numbers follow from the loops: 5 commands per kind
  // of credentials give 5 of each grant, and 3 kinds times 5 commands give 15 requests with a
  // token. A repeated or missing request changes them.
  for (const auto& r : sim_->requests()) {
    jwt += r.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") != std::string::npos;
    refresh += r.body.find("refresh_token=" + formEncoded(kRefreshToken)) != std::string::npos;
    metadata += r.target.find("/computeMetadata/") == 0;
    listed += r.Header("Authorization").rfind(std::string("Bearer ") + kTokenPrefix, 0) == 0;
  }
  EXPECT_EQ(jwt, 5);
  EXPECT_EQ(refresh, 5);
  EXPECT_EQ(metadata, 5);
  EXPECT_EQ(listed, 15);
}

TEST_F(SecretsTest, OtherCommandsAndFailuresAtDebugLevel) {
  StartSim();
  // Credentials files that cannot be used, each holding the key.
  std::string sa = ReadFile(dir_ + "/sa.json");
  // Half of the JSON text, which cannot parse.
  WriteFile(dir_ + "/sa-cut.json", sa.substr(0, sa.size() / 2));
  auto damaged = nlohmann::json::parse(sa);
  std::string pem = damaged["private_key"];
  // The inner find stops at the end of the BEGIN line and the outer one at the end of the first
  // base64 line, so this is the start of the second base64 line. The 16 characters written there
  // are not valid base64, while the remaining lines stay intact and can still be recognised in the
  // output.
  size_t second_line = pem.find('\n', pem.find('\n') + 1) + 1;
  pem.replace(second_line, 16, "!!notbase64!!!!!");
  damaged["private_key"] = pem;
  WriteFile(dir_ + "/sa-damaged.json", damaged.dump(2));
  // Valid PEM this time, but of a public key, so the file fails for its content rather than its
  // encoding. The other fields stay as in the good file.
  damaged["private_key"] = key_->public_key_pem;
  WriteFile(dir_ + "/sa-public.json", damaged.dump(2));
  // Serves twice below: as a credentials file that is not JSON, and as a client key that does not
  // belong to the fleet's certificate.
  WriteFile(dir_ + "/rsa.key", key_->private_key_pem);

  // Without `shows` a case could pass by failing early, before the code that might print a secret
  // has run.
  struct Case {
    std::vector<std::string> tool;
    std::string shows;  // on one of the streams: the path was taken
    int status = 0;
    std::string credentials = {};  // empty: the good service account file
  };
  // Several rows hand a private key or a service account file to an option that expects something
  // else, since a parser's error message could quote its input. Most failures still exit with 0;
  // the bad log level is the one case that expects 1.
  const std::vector<Case> cases = {
      {{"help"}, "Usage:"},
      {{"help", "run"}, "zembrant run <command to run>"},
      {{"--help"}, "Usage:"},
      {{"service", "--help"}, "zembrant service [command]"},
      {{"service"}, "zembrant service [command]"},
      {{"completion", "bash"}, "# bash completion for zembrant"},
      {{"completion", "zsh"}, "#compdef zembrant"},
      {{"completion", "fish"}, "# fish completion for zembrant"},
      {{"completion", "powershell"}, "Register-ArgumentCompleter"},
      {{"__complete", "run", "--key", ""}, "Completion ended with directive"},
      {{"--version"}, "zembrant version "},
      {{"run"}, "requires at least 1 arg(s)"},
      {{"bogus"}, "unknown command \"bogus\""},
      {{"service", "start"}, "requires at least 1 arg(s)"},
      {{"run", "uptime", "--target", "Labels[\"env\"] =="}, "could not filter instance list"},
      {{"run", "uptime", "--loglevel", "nope"}, "couldn't parse log level", 1},
      {{"run", "uptime", "--insecure"}, "Using insecure TLS configuration"},
      {{"run", "uptime", "--cert", "{fleet}/tls/key.key"}, "found a private key rather than a certificate"},
      {{"run", "uptime", "--ca", "{fleet}/tls/key.key"}, "certificate verify failed"},
      {{"run", "uptime", "--key", dir_ + "/rsa.key"}, "does not match the certificate"},
      {{"run", "uptime", "--key", dir_ + "/sa.json"}, "no PEM private key found"},
      {{"run", "uptime", "--cert", dir_ + "/sa.json"}, "no PEM certificate found"},
      {{"run", "uptime", "--config", dir_ + "/sa.json"}, "open ca.crt"},
      {{"run", "uptime", "--config", "{fleet}/tls/key.key"}, "Couldn't read config"},
      {{"run", "uptime"}, "not valid JSON", 0, dir_ + "/sa-cut.json"},
      {{"run", "uptime"}, "private key does not parse", 0, dir_ + "/sa-damaged.json"},
      {{"run", "uptime"}, "private key does not parse", 0, dir_ + "/sa-public.json"},
      {{"run", "uptime"}, "not valid JSON", 0, dir_ + "/rsa.key"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& word : c.tool) label += word + " ";
    if (!c.credentials.empty()) label += "with " + c.credentials;
    FleetRun run = Run(c.credentials.empty() ? dir_ + "/sa.json" : c.credentials, c.tool);
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
    // The streams are joined because some cases write their text to standard output and others to
    // standard error.
    EXPECT_THAT(run.out + run.err, HasSubstr(c.shows)) << label;
    AddSeenSecrets();
    secrets_.ExpectAbsent(run, label);
  }
}

// The emulator refuses the token request and repeats it in its answer, so the assertion, refresh
// token and client secret come back to the tool inside an error it logs.
TEST_F(SecretsTest, TokenEndpointErrorsThatQuoteTheRequest) {
  for (Echo echo : {Echo::kJSON, Echo::kText}) {
    StartSim(echo);
    for (Creds creds : {Creds::kServiceAccount, Creds::kAuthorizedUser}) {
      std::string label = std::string(credsName(creds)) + (echo == Echo::kJSON ? ", JSON echo" : ", text echo");
      // The text echo is paired with JSON output and the JSON echo with text output.
      FleetRun run = Run(creds, {"run", "uptime"}, /*json=*/echo == Echo::kText);
      ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
      EXPECT_THAT(run.out, HasSubstr("getting an access token")) << label << "\n" << run.out;
      EXPECT_THAT(run.out, HasSubstr("HTTP 400")) << label << "\n" << run.out;
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("instance-0000"))) << label << ": no agent is contacted";
      AddSeenSecrets();
      secrets_.ExpectAbsent(run, label);
    }
    // The secrets went out and came back in the answers.
    int quoted = 0;
    // Counts token requests that had a body. The emulator is new for each echo format, so the two
    // kinds of credentials give 2; a retry would raise the number.
    for (const auto& r : sim_->requests("/token")) quoted += !r.body.empty();
    EXPECT_EQ(quoted, 2);
  }
}

// Here the token is granted and the listing that carries it is refused, with the Authorization
// header quoted in the answer. Metadata credentials take part too, since their token travels in
// the same header.
TEST_F(SecretsTest, ApiErrorsThatQuoteTheAuthorizationHeader) {
  for (Echo echo : {Echo::kJSON, Echo::kText}) {
    StartSim(Echo::kNone, echo);
    for (Creds creds : {Creds::kServiceAccount, Creds::kAuthorizedUser, Creds::kMetadata}) {
      std::string label = std::string(credsName(creds)) + (echo == Echo::kJSON ? ", JSON echo" : ", text echo");
      FleetRun run = Run(creds, {"run", "uptime"}, /*json=*/creds == Creds::kMetadata);
      ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
      EXPECT_THAT(run.out, HasSubstr("Compute Engine API: HTTP 403")) << label << "\n" << run.out;
      // The emulator records the header of a refused request as well, so the quoted token is among
      // the secrets searched for.
      AddSeenSecrets();
      secrets_.ExpectAbsent(run, label);
    }
  }
}

}  // namespace
}  // namespace zembrant::secretstest
