#include <gtest/gtest.h>

#include "pkg/zembrant/cloud/google_page.h"

namespace zembrant::cloud {
namespace {

TEST(InstancePageTest, MapsTheFirstInterfaceAndAccessConfigurationWhateverTheLetterCase) {
  auto page = ParseInstancePage(R"({
    "kind": "compute#instanceAggregatedList",
    "ITEMS": {
      "zones/us-central1-a": {
        "Instances": [
          {"NAME": "web-1", "status": "RUNNING",
           "networkinterfaces": [
             {"NetworkIP": "10.0.0.1",
              "AccessConfigs": [{"NATIP": "34.1.1.1"}, {"natIP": "34.9.9.9"}]},
             {"networkIP": "10.9.9.9", "accessConfigs": [{"natIP": "35.9.9.9"}]}],
           "Labels": {"env": "prod", "Team": "Web"}},
          {"name": "no-nat", "networkInterfaces": [{"networkIP": "10.0.0.2",
                                                    "accessConfigs": [{"name": "External NAT"}]}]},
          {"name": "no-access", "networkInterfaces": [{"networkIP": "10.0.0.3"}]},
          {"name": "no-interface"},
          {"name": "nulls", "networkInterfaces": null, "labels": null}
        ]
      },
      "zones/europe-west1-b": {"warning": {"code": "NO_RESULTS_ON_PAGE", "message": "none"}}
    },
    "NextPageToken": "abc"
  })");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->next_page_token, "abc");
  std::vector<Instance> want = {
      {"34.1.1.1", "10.0.0.1", "web-1", {{"env", "prod"}, {"Team", "Web"}}},
      {"", "10.0.0.2", "no-nat", {}},
      {"", "10.0.0.3", "no-access", {}},
      {"", "", "no-interface", {}},
      {"", "", "nulls", {}},
  };
  EXPECT_EQ(page->instances, want);
}

TEST(InstancePageTest, LastPageAndEmptyProject) {
  for (const char* body : {"{}", R"({"items": {}})", R"({"nextPageToken": ""})",
                           R"({"items": {"zones/a": {"warning": {}}, "zones/b": {"instances": []}}})"}) {
    auto page = ParseInstancePage(body);
    ASSERT_TRUE(page.has_value()) << body << ": " << page.error().Text();
    EXPECT_TRUE(page->instances.empty()) << body;
    EXPECT_EQ(page->next_page_token, "") << body;
  }
}

TEST(InstancePageTest, MalformedPagesAreErrors) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "not valid JSON (error at byte 1)"},
      {"<html>502</html>", "not valid JSON (error at byte 1)"},
      {R"({"items": {"zones/a": {"instances": [)", "not valid JSON (error at byte 38)"},
      {"[]", "the page is an array, expected an object"},
      {R"({"items": []})", "items is an array, expected an object"},
      {R"({"items": "x"})", "items is a text, expected an object"},
      {R"({"nextPageToken": 7})", "nextPageToken is a number, expected a text"},
      {R"({"items": {"zones/a": 1}})", "items[\"zones/a\"] is a number, expected an object"},
      {R"({"items": {"zones/a": {"instances": {}}}})",
       "items[\"zones/a\"].instances is an object, expected an array"},
      {R"({"items": {"zones/a": {"instances": ["web"]}}})",
       "items[\"zones/a\"].instances[0]: instance is a text, expected an object"},
      {R"({"items": {"zones/a": {"instances": [{"name": "a"}, {"name": 5}]}}})",
       "items[\"zones/a\"].instances[1]: name is a number, expected a text"},
      {R"({"items": {"zones/a": {"instances": [{"networkInterfaces": {}}]}}})",
       "items[\"zones/a\"].instances[0]: networkInterfaces is an object, expected an array"},
      {R"({"items": {"zones/a": {"instances": [{"networkInterfaces": [7]}]}}})",
       "items[\"zones/a\"].instances[0]: networkInterfaces[0] is a number, expected an object"},
      {R"({"items": {"zones/a": {"instances": [{"networkInterfaces": [{"networkIP": 1}]}]}}})",
       "items[\"zones/a\"].instances[0]: networkInterfaces[0].networkIP is a number, expected a text"},
      {R"({"items": {"zones/a": {"instances": [{"networkInterfaces": [{"accessConfigs": "x"}]}]}}})",
       "items[\"zones/a\"].instances[0]: networkInterfaces[0].accessConfigs is a text, expected an "
       "array"},
      {R"({"items": {"zones/a": {"instances": [{"networkInterfaces": [{"accessConfigs": [{"natIP": false}]}]}]}}})",
       "items[\"zones/a\"].instances[0]: networkInterfaces[0].accessConfigs[0].natIP is a boolean, "
       "expected a text"},
      {R"({"items": {"zones/a": {"instances": [{"labels": ["env"]}]}}})",
       "items[\"zones/a\"].instances[0]: labels is an array, expected an object"},
      {R"({"items": {"zones/a": {"instances": [{"labels": {"env": 1}}]}}})",
       "items[\"zones/a\"].instances[0]: label \"env\" is a number, expected a text"},
  };
  for (const auto& c : cases) {
    auto page = ParseInstancePage(c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().Text(), c.error) << c.body;
  }
}

TEST(InstancePageTest, DeeplyNestedJSONIsRefusedWithoutACrash) {
  std::string deep = R"({"items": {"zones/a": {"instances": [{"labels": )" + std::string(100000, '[') +
                     std::string(100000, ']') + "}]}}}";
  auto page = ParseInstancePage(deep);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Text(), "items[\"zones/a\"].instances[0]: labels is an array, expected an object");
}

}  // namespace
}  // namespace zembrant::cloud
