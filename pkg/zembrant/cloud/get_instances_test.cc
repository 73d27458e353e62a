#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/get_instances.h"
#include "pkg/zembrant/cloud/google_test_support.h"
#include "tools/gce-sim/gce_sim.h"

namespace zembrant::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;

// Keeps every record, and its text with the field values, for the checks.
class Capture final : public log::Handler {
 public:
  struct Line {
    log::Level level;
    std::string message;
    size_t fields;
  };
  // Counts the fields for the structural checks and adds their values to the text, so a secret
  // logged as a field is found as well as one in the message.
  base::Status Handle(const log::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({record.level, record.message, record.fields.size()});
    text_ += record.message;
    for (const auto& [name, value] : record.fields) text_ += " " + name + "=" + value.Text();
    text_ += "\n";
    return base::Ok();
  }
  // Returns a copy made under the lock, so records that arrive later cannot disturb the caller's
  // checks.
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
  std::string text_;
};

// Generated on first use and shared after that, as making an RSA key is slow. Start gives the
// simulator its public half.
const gcesim::RsaKeyPair& Key() {
  static const gcesim::RsaKeyPair key = *gcesim::GenerateRsaKeyPair();
  return key;
}

class GetInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The metadata server and the machine's own files are never consulted:
    // every test names its credentials file.
    ::unsetenv("GCE_METADATA_HOST");
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_.path() + "/none.json").c_str(), 1);
    settings_.project = "test-project";
    auto capture = std::make_unique<Capture>();
    capture_ = capture.get();
    log::Default().SetHandler(std::move(capture));
    log::Default().SetLevel(log::Level::kInfo);
  }
  void TearDown() override {
    log::Default().SetHandler(log::NewFallbackHandler(2));
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  }

  void Start(std::vector<gcesim::SimInstance> fleet, int page_size = 500) {
    gcesim::SimOptions options;
    options.instances = std::move(fleet);
    options.page_size = page_size;
    options.service_account_public_key_pem = Key().public_key_pem;
    options_ = options;
    auto sim = gcesim::GceSim::Start(options);
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
    settings_.endpoint = sim_->endpoint();
  }
  void UseAuthorizedUser() {
    std::string file = dir_.Write("user.json", gcesim::AuthorizedUserFile(*sim_, options_));
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", file.c_str(), 1);
  }
  void UseServiceAccount(const gcesim::RsaKeyPair& key) {
    std::string file = dir_.Write("sa.json", gcesim::ServiceAccountFile(*sim_, options_, key));
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", file.c_str(), 1);
  }

  static std::vector<gcesim::SimInstance> Web(int count) {
    gcesim::FleetShape shape;
    shape.count = count;
    shape.zones = 1;
    shape.cycled_labels["env"] = {"prod", "dev", "test"};
    return gcesim::GenerateFleet(shape);
  }

  static std::vector<std::string> Names(const std::vector<Instance>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.Name);
    return out;
  }

  ScratchDir dir_;
  InventorySettings settings_;
  Capture* capture_ = nullptr;
  gcesim::SimOptions options_;
  std::unique_ptr<gcesim::GceSim> sim_;
};

TEST_F(GetInstancesTest, EmptyTargetReturnsEveryInstanceInListingOrder) {
  Start(Web(5), 2);
  UseAuthorizedUser();
  auto list = GetInstances(settings_, "");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"instance-00000", "instance-00001",
                                                    "instance-00002", "instance-00003",
                                                    "instance-00004"}));
  auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_EQ(lines[0].message, "Fetching instance list");
  EXPECT_EQ(lines[0].fields, 0u);
}

TEST_F(GetInstancesTest, TargetSelectsInListOrder) {
  Start(Web(7), 3);
  UseAuthorizedUser();
  auto list = GetInstances(settings_, R"(Labels["env"] == "prod")");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"instance-00000", "instance-00003",
                                                    "instance-00006"}));
  for (const auto& i : *list) EXPECT_EQ(i.Labels.at("env"), "prod");
}

TEST_F(GetInstancesTest, ClientErrorIsReturnedUnchangedAndNothingIsLogged) {
  auto list = GetInstances(settings_, "");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "couldn't initialize GCP client: credentials file " + dir_.path() +
                                     "/none.json (named by GOOGLE_APPLICATION_CREDENTIALS) does "
                                     "not exist");
  EXPECT_TRUE(capture_->lines().empty()) << "no \"Fetching instance list\" without a client";
}

TEST_F(GetInstancesTest, CompileErrorAndNoMatch) {
  Start(Web(3));
  UseAuthorizedUser();
  auto list = GetInstances(settings_, "name == \"web\"");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "could not filter instance list: unknown name name (1:1)\n | name == \"web\"\n | ^");

  list = GetInstances(settings_, "Name");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "could not filter instance list: expected bool, but got string");

  list = GetInstances(settings_, R"(Labels["env"] == "staging")");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "no instances found");

  list = GetInstances(settings_, "false");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "no instances found");
}

TEST_F(GetInstancesTest, EmptyProjectHasNoInstancesWithOrWithoutTarget) {
  Start({});
  UseAuthorizedUser();
  for (const char* target : {"", "true"}) {
    auto list = GetInstances(settings_, target);
    ASSERT_FALSE(list.has_value()) << target;
    EXPECT_EQ(list.error().Text(), "no instances found") << target;
  }
}

TEST_F(GetInstancesTest, FailingSecondPageGivesItsErrorAndNoList) {
  gcesim::SimOptions options;
  options.instances = Web(4);
  options.page_size = 2;
  options.scripted_pages[2].status = 403;
  options.scripted_pages[2].body =
      R"({"error":{"code":403,"message":"Required 'compute.instances.list' permission for 'projects/test-project'"}})";
  auto sim = gcesim::GceSim::Start(options);
  ASSERT_TRUE(sim.has_value());
  sim_ = std::move(*sim);
  options_ = options;
  settings_.endpoint = sim_->endpoint();
  UseAuthorizedUser();
  auto list = GetInstances(settings_, "");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "Compute Engine API: HTTP 403: Required 'compute.instances.list' permission for "
            "'projects/test-project'");
  EXPECT_EQ(list.error().Code(), 403u);
}

TEST_F(GetInstancesTest, NoSecretReachesTheLogAtDebugLevel) {
  log::Default().SetLevel(log::Level::kDebug);
  Start(Web(4), 2);
  std::vector<std::string> secrets = {options_.client_secret, options_.refresh_token, "ya29.",
                                      "PRIVATE KEY", Key().private_key_pem.substr(40, 40)};

  UseAuthorizedUser();
  ASSERT_TRUE(GetInstances(settings_, "").has_value());
  UseServiceAccount(Key());
  ASSERT_TRUE(GetInstances(settings_, "").has_value());
  auto refused = *gcesim::GenerateRsaKeyPair();
  UseServiceAccount(refused);
  auto failed = GetInstances(settings_, "");
  ASSERT_FALSE(failed.has_value());
  secrets.push_back(refused.private_key_pem.substr(40, 40));
  for (const auto& request : sim_->requests("/token")) {
    if (auto at = request.body.find("assertion="); at != std::string::npos) {
      secrets.push_back(request.body.substr(at + 10, 60));
    }
  }

  std::string text = capture_->text();
  EXPECT_THAT(text, HasSubstr("Using Application Default Credentials"));
  EXPECT_THAT(text, HasSubstr("Read instance list page"));
  for (const auto& secret : secrets) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(failed.error().Text(), Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zembrant::cloud
