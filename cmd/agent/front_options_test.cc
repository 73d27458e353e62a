// The options of the start-up limits and of the request's bounds.
#include <gtest/gtest.h>

#include "cmd/agent/options.h"
#include "tests/support/files.h"

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;

TEST(FrontOptionsTest, DefaultsFlagsAndFileKeys) {
  Options defaults = LoadOptions({"--config", ""}).value().options;
  EXPECT_EQ(defaults.startups_begin, 64);
  EXPECT_EQ(defaults.startups_rate, 30);
  EXPECT_EQ(defaults.startups_full, 256);
  EXPECT_EQ(defaults.per_source_startups, 16);
  EXPECT_EQ(defaults.first_byte_timeout, 2s);
  EXPECT_EQ(defaults.max_request, size_t{4} << 20);
  EXPECT_EQ(defaults.receive_budget, size_t{32} << 20);

  Options flags = LoadOptions({"--config", "", "--max-startups", "10:50:20", "--per-source-startups", "3",
                               "--first-byte-timeout", "500ms", "--max-request", "1000", "--receive-budget",
                               "2000000"})
                      .value()
                      .options;
  EXPECT_EQ(flags.startups_begin, 10);
  EXPECT_EQ(flags.startups_rate, 50);
  EXPECT_EQ(flags.startups_full, 20);
  EXPECT_EQ(flags.per_source_startups, 3);
  EXPECT_EQ(flags.first_byte_timeout, 500ms);
  EXPECT_EQ(flags.max_request, 1000u);
  EXPECT_EQ(flags.receive_budget, 2000000u);

  testsupport::TempDir dir("zembrant-portal-front-options");
  std::string path = dir.Write("portal.toml", "max-startups = \"40\"\nper-source-startups = 5\n"
                                              "first-byte-timeout = \"1s\"\nmax-request = 65536\n");
  Options file = LoadOptions({"--config", path}).value().options;
  EXPECT_EQ(file.startups_begin, 40);  // a bare number: every one dropped from there
  EXPECT_EQ(file.startups_rate, 100);
  EXPECT_EQ(file.startups_full, 40);
  EXPECT_EQ(file.per_source_startups, 5);
  EXPECT_EQ(file.first_byte_timeout, 1s);
  EXPECT_EQ(file.max_request, 65536u);
}

TEST(FrontOptionsTest, BadValuesAreOneClearError) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--max-startups", "10:30"}, "max-startups: \"10:30\" is not BEGIN:RATE:FULL"},
      {{"--max-startups", "a:b:c"}, "max-startups: \"a:b:c\" is not BEGIN:RATE:FULL"},
      {{"--max-startups", "30:30:10"},
       "max-startups must be BEGIN:RATE:FULL with 1 <= BEGIN <= FULL and a RATE from 0 to 100"},
      {{"--max-startups", "10:130:20"},
       "max-startups must be BEGIN:RATE:FULL with 1 <= BEGIN <= FULL and a RATE from 0 to 100"},
      {{"--per-source-startups", "0"}, "--per-source-startups: \"0\" is not a number from 1 to 100000"},
      {{"--first-byte-timeout", "0"}, "timeouts must be above 0"},
      {{"--max-request", "4194305"}, "--max-request: \"4194305\" is not a number from 1 to 4194304"},
      {{"--receive-budget", "1000"}, "--receive-budget: \"1000\" is not a number from 1048576 to 1099511627776"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--config", ""});
    auto loaded = LoadOptions(args);
    ASSERT_FALSE(loaded) << c.want;
    EXPECT_EQ(loaded.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zembrant::agent
