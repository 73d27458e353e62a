// What the fleet commands hand their libraries, from the tool's settings.
#include "cmd/zembrant/fleet/fleet_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/zembrant/cli/settings.h"
#include "tests/support/files.h"

namespace zembrant::fleet {
namespace {

class FleetSettingsTest : public ::testing::Test {
 protected:
  // A store with the table defined and `environment` as the only source
  // besides the defaults; the file is named but missing.
  config::Store& storeWith(std::map<std::string, std::string> environment) {
    root_ = std::make_unique<command::Command>(command::CommandDefinition{.use = "zembrant"});
    store_ = std::make_unique<config::Store>();
    cli::DefineSettings(*root_, "/home/ops", *store_);
    store_->SetEnvironment([environment](const std::string& name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    });
    store_->EnableEnvironment();
    store_->SetFile(dir_.Path("config.toml"));
    return *store_;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<command::Command> root_;
  std::unique_ptr<config::Store> store_;
};

TEST_F(FleetSettingsTest, WithoutAProjectTheFileIsNamedWhateverElseIsWrong) {
  auto settings = ReadInventorySettings(storeWith({{"GCP.MAX-PAGES", "many"}}), "/home/ops");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().Text(), "missing Google Cloud project ID, consider adding it to your config file: " +
                                         dir_.Path("config.toml"));
}

TEST_F(FleetSettingsTest, UnsetBoundsKeepTheBuiltInFigures) {
  auto settings = ReadInventorySettings(storeWith({{"GCP.PROJECTID", "p"}}), "/home/ops");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  const cloud::InventorySettings built_in;
  EXPECT_EQ(settings->project, "p");
  EXPECT_EQ(settings->endpoint, cloud::kDefaultComputeEndpoint);
  EXPECT_EQ(settings->home, "/home/ops");
  EXPECT_EQ(settings->request_timeout, built_in.request_timeout);
  EXPECT_EQ(settings->listing.deadline, built_in.listing.deadline);
  EXPECT_EQ(settings->listing.max_instances, built_in.listing.max_instances);
  EXPECT_EQ(settings->listing.max_bytes, built_in.listing.max_bytes);
  EXPECT_EQ(settings->listing.max_pages, built_in.listing.max_pages);
  EXPECT_EQ(settings->filter.steps, built_in.filter.steps);
  EXPECT_EQ(settings->filter.time, built_in.filter.time);
}

TEST_F(FleetSettingsTest, BoundsAndEndpointReachTheirFields) {
  auto settings = ReadInventorySettings(storeWith({
                                            {"GCP.PROJECTID", "p"},
                                            {"GCP.ENDPOINT", "http://127.0.0.1:9/"},
                                            {"GCP.LISTING-TIMEOUT", "2.5"},
                                            {"GCP.REQUEST-TIMEOUT", "4"},
                                            {"GCP.MAX-INSTANCES", "1000"},
                                            {"GCP.MAX-LISTING-BYTES", "100000"},
                                            {"GCP.MAX-PAGES", "50"},
                                            {"TARGET.MAX-STEPS", "7"},
                                            {"TARGET.TIMEOUT", "0.25"},
                                        }),
                                        "");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  EXPECT_EQ(settings->endpoint, "http://127.0.0.1:9/");
  EXPECT_EQ(settings->listing.deadline, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->request_timeout, std::chrono::milliseconds(4000));
  EXPECT_EQ(settings->listing.max_instances, 1000u);
  EXPECT_EQ(settings->listing.max_bytes, 100000u);
  EXPECT_EQ(settings->listing.max_pages, 50u);
  EXPECT_EQ(settings->filter.steps, 7);
  EXPECT_EQ(settings->filter.time, std::chrono::milliseconds(250));
}

TEST_F(FleetSettingsTest, ABoundThatIsNotAPositiveNumberIsNamed) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string error;
  } cases[] = {
      {{{"GCP.MAX-PAGES", "many"}}, "invalid gcp.max-pages: \"many\""},
      {{{"GCP.MAX-INSTANCES", "0"}}, "invalid gcp.max-instances: \"0\""},
      {{{"TARGET.MAX-STEPS", "-5"}}, "invalid target.max-steps: \"-5\""},
      {{{"GCP.REQUEST-TIMEOUT", "0.0001"}}, "invalid gcp.request-timeout: \"0.0001\""},
      {{{"TARGET.TIMEOUT", "1e10"}}, "invalid target.timeout: \"1e10\""},
      // The first bad key in the listing's order is the one named.
      {{{"GCP.MAX-PAGES", "x"}, {"GCP.LISTING-TIMEOUT", "y"}}, "invalid gcp.listing-timeout: \"y\""},
  };
  for (Case& c : cases) {
    c.environment["GCP.PROJECTID"] = "p";
    auto settings = ReadInventorySettings(storeWith(c.environment), "");
    ASSERT_FALSE(settings.has_value()) << c.error;
    EXPECT_EQ(settings.error().Text(), c.error);
  }
}

TEST_F(FleetSettingsTest, TLSSettingsFromTheirKeys) {
  cloud::TLSSettings defaults = ReadTLSSettings(storeWith({}));
  EXPECT_FALSE(defaults.insecure);
  EXPECT_EQ(defaults.ca, "ca.crt");
  EXPECT_EQ(defaults.cert, "cert.crt");
  EXPECT_EQ(defaults.key, "key.key");
  cloud::TLSSettings set = ReadTLSSettings(
      storeWith({{"TLS.INSECURE", "1"}, {"TLS.CA", "/a"}, {"TLS.CERT", "/b"}, {"TLS.KEY", "/c"}}));
  EXPECT_TRUE(set.insecure);
  EXPECT_EQ(set.ca, "/a");
  EXPECT_EQ(set.cert, "/b");
  EXPECT_EQ(set.key, "/c");
}

}  // namespace
}  // namespace zembrant::fleet
