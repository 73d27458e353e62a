// Why a configuration file was not read, and which of its keys nothing
// reads: debug entries after the one warning, through the built tool.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::operatortest {
namespace {

using testsupport::BinDir;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using ::testing::ElementsAre;
using nlohmann::json;

// Writes configuration files into a temporary home directory, runs the tool on them and compares
// its log entry by entry. A test calls write() for a path, passes that path to run() with a log
// level, and gets the parsed lines back without their timestamps, so that lines of two runs can be
// compared whole. Since no file here supplies a project the tool accepts, the last line is an
// error in these runs. The tests lean on the order of the lines: for a file that was not read it
// is the warning, the debug entry, then that error.
class ConfigDebugTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) { return home_.Write(name, content); }

  // The JSON lines of `zembrant list` with the file and the level: it reads
  // the file, then fails for want of a project.
  std::vector<json> run(const std::string& config, const std::string& level) {
    ProcessResult result = RunProcess({BinDir() + "/zembrant", "list", "--json", "--config", config,
                                       "--loglevel", level},
                                      {.env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}});
    // The status is 0 although the run ends in an error, because --strict is not given. These are
    // EXPECTs because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<json> lines;
    for (const std::string& line : testsupport::Lines(result.out)) {
      // A line that is not JSON makes parse() throw, which fails the test.
      lines.push_back(json::parse(line));
      // The time differs between runs and would break the whole-line comparisons.
      lines.back().erase("timestamp");
    }
    return lines;
  }

  // The result is compared with ==, so an extra or missing key in the logged line fails as well as
  // a wrong value.
  static json line(const std::string& level, const std::string& message, json fields) {
    return json{{"level", level}, {"message", message}, {"fields", std::move(fields)}};
  }

  // GoogleTest builds a new fixture object for each test, so tests do not see one another's files.
  testsupport::TempDir home_{"zembrant-config-debug"};
};

// The positions count from 1. In the TOML file "loglevel = " is 11 characters long, so the missing
// value is at column 12; in the YAML file column 7 is the colon after "bad"; in the JSON file
// column 27 is the brace that follows the trailing comma.
TEST_F(ConfigDebugTest, ABrokenFileSaysWhereInEachFormat) {
  struct Case {
    const char* name;
    const char* content;
    // Just the start of the reason; the words after the position are checked for being there, not
    // for what they say.
    const char* reason;
  } cases[] = {
      {"c.toml", "[gcp]\nprojectid = 'p'\nloglevel = \n", "line 3, column 12: "},
      {"c.yaml", "gcp:\n  projectid: p\n   bad: [\n", "line 3, column 7: "},
      {"c.json", "{\"gcp\": {\"projectid\": \"p\",}}", "parse error at line 1, column 27: "},
  };
  for (const Case& c : cases) {
    std::string path = write(c.name, c.content);
    std::string warning = "Couldn't read config at \"" + path + "\", starting with default settings";
    std::vector<json> lines = run(path, "debug");
    // An ASSERT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], line("warn", warning, json::object()));
    EXPECT_EQ(lines[1]["level"], "debug");
    EXPECT_EQ(lines[1]["message"], "Config file not read");
    EXPECT_EQ(lines[1]["fields"]["file"], path);
    std::string reason = lines[1]["fields"]["reason"];
    EXPECT_TRUE(reason.starts_with(c.reason)) << c.name << ": " << reason;
    EXPECT_GT(reason.size(), std::string(c.reason).size()) << "no words after the position";
    EXPECT_EQ(lines[2]["level"], "error");
    EXPECT_THAT(lines[2]["message"].get<std::string>(), ::testing::StartsWith("missing Google Cloud project ID"));

    // At the usual level only the warning and the error, as before.
    std::vector<json> quiet = run(path, "info");
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_EQ(quiet[0], lines[0]);
    EXPECT_EQ(quiet[1], lines[2]);
  }
}

// Entry 1 is the debug entry in all three cases. The last case passes an empty value to --config,
// and its entry still carries a "file" field, left empty.
TEST_F(ConfigDebugTest, MissingAndUnsupportedFilesSayWhy) {
  std::vector<json> missing = run(home_.Path("none.toml"), "debug");
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[1]["fields"]["reason"], "open: No such file or directory");
  std::vector<json> conf = run(write("settings.conf", "a = 1\n"), "debug");
  ASSERT_EQ(conf.size(), 3u);
  EXPECT_EQ(conf[1]["fields"]["reason"], "unsupported configuration file type");
  std::vector<json> none = run("", "debug");
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[1]["fields"], json({{"file", ""}, {"reason", "no configuration file named"}}));
}

// The file parses, so this is about single keys. The misspelt section [tsl] yields an entry for
// each of its two keys, under its dotted name, while loglevel and max-hosts are known and must not
// appear.
TEST_F(ConfigDebugTest, KeysNothingReadsAreNamedOneByOne) {
  std::string path = write("c.toml",
                           "[gcp]\nprojetid = 'p'\n[tsl]\nca = 'x'\nkey = 'y'\n[logging]\nloglevel = 'info'\n"
                           "[fleet]\nmax-hosts = 3\nsumary = true\n");
  std::vector<json> lines = run(path, "debug");
  std::vector<json> unused;
  for (const json& l : lines) {
    if (l["message"] == "Config key not used") unused.push_back(l["fields"]);
  }
  // ElementsAre checks the order too: the entries come sorted by key, not as in the file, where
  // fleet stands last.
  EXPECT_THAT(unused, ElementsAre(json({{"file", path}, {"key", "fleet.sumary"}}),
                                  json({{"file", path}, {"key", "gcp.projetid"}}),
                                  json({{"file", path}, {"key", "tsl.ca"}}),
                                  json({{"file", path}, {"key", "tsl.key"}})));
  for (const json& l : lines) EXPECT_NE(l["level"], "warn") << l.dump();

  std::vector<json> quiet = run(path, "info");
  // What remains is the missing project, since the misspelt projetid does not supply one.
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0]["level"], "error");
}

}  // namespace
}  // namespace zembrant::operatortest
