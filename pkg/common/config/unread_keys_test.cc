// Keys of a configuration file that nothing reads, and why a file was not
// read, as the debug entries of start-up report them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/config/reader.h"
#include "pkg/common/config/store.h"
#include "tests/support/files.h"

namespace zembrant::config {
namespace {

using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UnreadKeysTest : public ::testing::Test {
 protected:
  UnreadKeysTest() {
    store_.SetEnvironment([](const std::string&) { return std::nullopt; });
    for (const char* key : {"logging.loglevel", "tls.ca", "portal.use-private-ip"}) {
      store_.Bind(key, FlagBinding{[] { return false; }, [] { return std::string(); }, false});
    }
    store_.SetDefault("gcp.endpoint", "https://compute.googleapis.com/");
    store_.Declare("GCP.ProjectID");
  }

  std::vector<std::string> unread(const std::string& name, const std::string& content) {
    store_.SetFile(dir_.Write(name, content));
    auto status = store_.ReadFile();
    EXPECT_TRUE(status) << status.error().Text();
    return store_.UnreadFileKeys();
  }

  TempDir dir_;
  Store store_;
};

TEST_F(UnreadKeysTest, KnownKeysInEverySpellingAreRead) {
  EXPECT_THAT(unread("a.toml",
                     "[GCP]\nProjectID = 'p'\nendpoint = 'http://127.0.0.1/'\n"
                     "[tls]\nca = 'x'\n[portal]\nuse-private-ip = true\n"),
              IsEmpty());
  EXPECT_THAT(unread("b.json", R"({"gcp.projectid": "p", "logging": {"loglevel": "debug"}})"), IsEmpty());
  EXPECT_THAT(unread("c.properties", "gcp.projectid = p\ntls.ca = x\n"), IsEmpty());
}

TEST_F(UnreadKeysTest, TyposUnknownSectionsAndHidingValuesAreReported) {
  EXPECT_THAT(unread("a.toml", "[gcp]\nprojetid = 'p'\n[tsl]\nca = 'x'\nkey = 'y'\n[logging]\nloglevel = 'info'\n"),
              ElementsAre("gcp.projetid", "tsl.ca", "tsl.key"));
  // A plain value where a table leads to keys hides them and is read by
  // nothing itself; so is anything below a key that is a plain value.
  EXPECT_THAT(unread("b.yaml", "gcp: x\ntls:\n  ca:\n    inner: 1\n"), ElementsAre("gcp", "tls.ca.inner"));
  // An empty section nothing reads is reported by its own name; an empty
  // one on the way to keys is harmless.
  EXPECT_THAT(unread("c.toml", "[extra]\n[gcp]\n[tls]\nca = 'x'\n"), ElementsAre("extra"));
  // HCL blocks read as lists, which the lookup never enters.
  EXPECT_THAT(unread("d.hcl", "gcp { projectid = \"p\" }\n"), ElementsAre("gcp"));
}

TEST_F(UnreadKeysTest, NothingWhenNoFileWasRead) {
  store_.SetFile(dir_.Path("missing.toml"));
  EXPECT_FALSE(store_.ReadFile());
  EXPECT_THAT(store_.UnreadFileKeys(), IsEmpty());
}

// The reason a read failed is the reader's own, with the position where the
// reader knows it; the path is the caller's to show.
TEST(ReadReasonTest, SyntaxErrorsSayWhere) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* reason_start;
  } cases[] = {
      {"a.toml", "[gcp]\nprojectid = \n", "line 2, column 13: "},
      {"b.yaml", "gcp:\n  projectid: [\n", "line 3, column 1: "},
      {"c.json", "{\"gcp\": {\"projectid\": }}", "parse error at line 1, column 23: "},
      {"d.ini", "[gcp\n", "line 1: "},
      {"e.hcl", "gcp = \n", "line 2: "},
      {"f.env", "A=\"open\n", "line 1: "},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write(c.name, c.content);
    auto read = ReadConfigFile(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Text().starts_with(c.reason_start)) << c.name << ": " << read.error().Text();
    EXPECT_EQ(read.error().Text().find(path), std::string::npos) << read.error().Text();
  }
  auto missing = ReadConfigFile(dir.Path("none.toml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open: No such file or directory");
}

}  // namespace
}  // namespace zembrant::config
