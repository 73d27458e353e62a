/*
 * Checks which source answers a key in Store (a given flag, the environment, the file or a
 * default) and when a plain value on the way to a key makes it absent. The fixture binds fake
 * flags, sets one default and puts a map in place of the process environment, so a test steers the
 * store by editing the map, giving a flag or writing a file. Store asks its flags and its
 * environment at read time, so such edits show in the next read without binding again. The
 * environment counts only after EnableEnvironment, and a file only after ReadFile.
 */
#include "pkg/common/config/store.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace zembrant::config {
namespace {

using testsupport::TempDir;

// A flag as the command line leaves it: its default until given.
struct FakeFlag {
  std::string value;
  bool changed = false;
  bool is_bool = false;

  // The two callbacks capture this, so a later Give is seen through the existing binding, and the
  // flag must stay at its address while the store reads it. is_bool is copied instead, so it has
  // to be set before Binding is called.
  FlagBinding Binding() {
    return FlagBinding{[this] { return changed; }, [this] { return value; }, is_bool};
  }
  // The mark is set even when v equals the current value, because Store::find goes by the mark and
  // never compares values.
  void Give(std::string v) {
    value = std::move(v);
    changed = true;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // Names match exactly, case included, as getenv does on POSIX. An entry holding "" is returned
    // as an empty string, which leaves it to the store to treat it as unset.
    store_.SetEnvironment([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    loglevel_.value = "info";
    json_.value = "false";
    json_.is_bool = true;
    ca_.value = "ca.crt";
    insecure_.value = "false";
    insecure_.is_bool = true;
    store_.Bind("logging.loglevel", loglevel_.Binding());
    store_.Bind("logging.json", json_.Binding());
    store_.Bind("tls.ca", ca_.Binding());
    store_.Bind("tls.insecure", insecure_.Binding());
    // This key has no flag, so its fallback comes from the defaults map and not from a binding.
    store_.SetDefault("gcp.endpoint", "https://compute.googleapis.com/");
  }

  // ASSERT_TRUE returns from this helper alone: a failed read marks the test as failed, but the
  // caller runs on. A second call replaces the first file's values, since ReadFile drops them
  // before reading.
  void UseFile(const std::string& name, const std::string& content) {
    store_.SetFile(dir_.Write(name, content));
    auto status = store_.ReadFile();
    ASSERT_TRUE(status) << status.error().Text();
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  FakeFlag loglevel_, json_, ca_, insecure_;
  // Being the last member, the store is destroyed first, before the map and the flags its
  // callbacks point into.
  Store store_;
};

// Each step adds a stronger source and leaves the weaker ones in place, so a changed answer proves
// an override.
TEST_F(StoreTest, PrecedenceFlagEnvironmentFileDefault) {
  store_.EnableEnvironment();
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "info");
  UseFile("c.toml", "[logging]\nloglevel = 'warn'\n");
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "warn");
  env_["LOGGING.LOGLEVEL"] = "error";
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "error");
  loglevel_.Give("debug");
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "debug");
  // A flag given with its default value still wins.
  loglevel_.Give("info");
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "info");
}

TEST_F(StoreTest, EnvironmentOnlyOnceEnabled) {
  env_["LOGGING.LOGLEVEL"] = "error";
  // Once the environment is on, this would hide the key, but find tries the key's own variable
  // before those of its leading segments, so "error" still wins.
  env_["LOGGING"] = "x";
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "info");
  store_.EnableEnvironment();
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "error");
}

TEST_F(StoreTest, EnvironmentNamesAreUpperCaseKeysMatchedExactly) {
  store_.EnableEnvironment();
  UseFile("c.toml", "[gcp]\nprojectid = 'from-file'\n[portal]\nuse-private-ip = false\n");
  env_["gcp.projectid"] = "lower";
  env_["Gcp.ProjectID"] = "mixed";
  env_["GCP_PROJECTID"] = "underscore";
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "from-file");
  env_["GCP.PROJECTID"] = "";  // empty counts as unset
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "from-file");
  env_["GCP.PROJECTID"] = "from-env";
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "from-env");
  EXPECT_EQ(store_.ReadText("GCP.ProjectId"), "from-env");
  env_["PORTAL.USE-PRIVATE-IP"] = "T";
  EXPECT_TRUE(store_.ReadBool("portal.use-private-ip"));
  env_["PORTAL.USE-PRIVATE-IP"] = "yes";
  // "yes" is not an accepted spelling, so ReadBool gives false without an error.
  EXPECT_FALSE(store_.ReadBool("portal.use-private-ip"));
}

TEST_F(StoreTest, RealProcessEnvironmentByDefault) {
  Store store;
  store.EnableEnvironment();
  // setenv rejects names that are empty or contain '=', so the dot and the dash pass.
  ASSERT_EQ(setenv("ZEMBRANT-TEST.SOME-KEY", "v", 1), 0);
  EXPECT_EQ(store.ReadText("zembrant-test.some-key"), "v");
  unsetenv("ZEMBRANT-TEST.SOME-KEY");
  EXPECT_EQ(store.ReadText("zembrant-test.some-key"), "");
}

TEST_F(StoreTest, EnvironmentOfALeadingSegmentShadowsEverythingButFlagAndOwnVariable) {
  store_.EnableEnvironment();
  UseFile("c.toml", "[logging]\nloglevel = 'warn'\n[tls]\nca = 'file.crt'\ninsecure = true\n");
  // For logging.loglevel, find misses LOGGING.LOGLEVEL, then meets the non-empty LOGGING and stops
  // before it looks at the file or the flag's default.
  env_["LOGGING"] = "anything";
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "");  // no file, no flag default
  env_["LOGGING.LOGLEVEL"] = "error";
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "error");
  loglevel_.Give("debug");
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "debug");

  env_["TLS"] = "1";
  EXPECT_EQ(store_.ReadText("tls.ca"), "");
  // The file says true here, so false shows that the file was not reached.
  EXPECT_FALSE(store_.ReadBool("tls.insecure"));
  env_["TLS"] = "";  // empty: no shadow
  EXPECT_EQ(store_.ReadText("tls.ca"), "file.crt");
  EXPECT_TRUE(store_.ReadBool("tls.insecure"));

  env_["GCP"] = "x";
  EXPECT_EQ(store_.ReadText("gcp.endpoint"), "");
  env_["GCP.ENDPOINT"] = "http://127.0.0.1:1/";
  EXPECT_EQ(store_.ReadText("gcp.endpoint"), "http://127.0.0.1:1/");
}

TEST_F(StoreTest, DeeperLeadingSegmentsShadowToo) {
  store_.EnableEnvironment();
  store_.SetDefault("a.b.c", "default");
  EXPECT_EQ(store_.ReadText("a.b.c"), "default");
  // The variables tried for a.b.c are A.B.C, then A, then A.B; the last one is set, so the default
  // is not reached.
  env_["A.B"] = "plain";
  EXPECT_EQ(store_.ReadText("a.b.c"), "");
  // The key itself is not a leading segment of itself.
  env_.clear();
  env_["A.B.C"] = "own";
  EXPECT_EQ(store_.ReadText("a.b.c"), "own");
}

TEST_F(StoreTest, PlainFileValueAtALeadingSegmentShadows) {
  // An integer and an empty list hide the keys below them just as a string does, since search asks
  // only whether the value is a table.
  UseFile("c.toml", "gcp = 'x'\ntls = 5\nlogging = []\n");
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "");
  EXPECT_EQ(store_.ReadText("gcp.endpoint"), "");  // not its default
  EXPECT_EQ(store_.ReadText("tls.ca"), "");        // not its flag default
  EXPECT_EQ(store_.ReadText("logging.loglevel"), "");
  // With no segments left over, the plain value is the answer itself and hides nothing.
  EXPECT_EQ(store_.ReadText("gcp"), "x");
  // A changed flag still wins.
  ca_.Give("given.crt");
  EXPECT_EQ(store_.ReadText("tls.ca"), "given.crt");
}

TEST_F(StoreTest, HCLBlocksHideTheKeysBelowThem) {
  UseFile("c.hcl", "tls {\n  ca = \"block.crt\"\n}\n\"gcp.projectid\" = \"p\"\n");
  // An empty text, not the flag default "ca.crt", shows that the block hides the key and does not
  // merely lack it.
  EXPECT_EQ(store_.ReadText("tls.ca"), "");
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "p");
  UseFile("d.hcl", "tls = { ca = \"object.crt\" }\n");
  EXPECT_EQ(store_.ReadText("tls.ca"), "");
}

TEST_F(StoreTest, LongestRunOfSegmentsFirst) {
  UseFile("c.json", R"({"gcp.projectid": "flat", "gcp": {"projectid": "nested", "zone": "z"}})");
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "flat");
  EXPECT_EQ(store_.ReadText("gcp.zone"), "z");
  UseFile("d.json", R"({"a": {"b.c": {"d": "mixed"}}})");
  // At the top the runs a.b.c.d, a.b.c and a.b miss and a is a table; inside it b.c.d misses, b.c
  // is a table, and d gives "mixed".
  EXPECT_EQ(store_.ReadText("a.b.c.d"), "mixed");
  // A longer run that leads nowhere falls back to a shorter one.
  UseFile("e.json", R"({"a.b": {"x": 1}, "a": {"b": {"c": "short"}}})");
  // The table a.b has no c, so search goes on to a, where b.c misses and b then c gives "short".
  EXPECT_EQ(store_.ReadText("a.b.c"), "short");
  // A plain value on one run does not hide what another run finds.
  UseFile("f.json", R"({"a.b": "plain", "a": {"b": {"c": "found"}}})");
  // The plain a.b only notes a possible shadow; the loop still tries a, and a found value outranks
  // the note.
  EXPECT_EQ(store_.ReadText("a.b.c"), "found");
}

TEST_F(StoreTest, FileKeysAndLookupKeysIgnoreCase) {
  UseFile("c.yaml", "TLS:\n  CA: upper.crt\n");
  // The store lower-cases the lookup key alone, so this passes only if the tree from
  // ReadConfigFile already has lower-case keys.
  EXPECT_EQ(store_.ReadText("tls.ca"), "upper.crt");
  EXPECT_EQ(store_.ReadText("Tls.Ca"), "upper.crt");
}

TEST_F(StoreTest, FlagValuesKeepTheirType) {
  json_.Give("true");
  EXPECT_TRUE(store_.ReadBool("logging.json"));
  EXPECT_EQ(store_.ReadText("logging.json"), "true");
  ca_.Give("1");
  // tls.ca is not a boolean flag, so its text is passed on unchanged and parsed by ReadBool: "1"
  // is true, a path is false.
  EXPECT_TRUE(store_.ReadBool("tls.ca"));
  ca_.Give("some/path");
  EXPECT_FALSE(store_.ReadBool("tls.ca"));
  EXPECT_EQ(store_.ReadText("tls.insecure"), "false");
  EXPECT_FALSE(store_.ReadBool("tls.insecure"));
}

TEST_F(StoreTest, AbsentKeysAreEmptyAndFalse) {
  store_.EnableEnvironment();
  EXPECT_EQ(store_.ReadText("gcp.projectid"), "");
  EXPECT_FALSE(store_.ReadBool("gcp.projectid"));
  EXPECT_EQ(store_.ReadText(""), "");
  // Odd keys are not rejected; they go through the same lookups and match nothing.
  EXPECT_EQ(store_.ReadText("..."), "");
}

TEST_F(StoreTest, SetDefaultForKeysWithoutAFlag) {
  store_.EnableEnvironment();
  EXPECT_EQ(store_.ReadText("gcp.endpoint"), "https://compute.googleapis.com/");
  UseFile("c.toml", "[gcp]\nendpoint = 'http://127.0.0.1:8080/'\n");
  EXPECT_EQ(store_.ReadText("GCP.Endpoint"), "http://127.0.0.1:8080/");
  env_["GCP.ENDPOINT"] = "http://127.0.0.1:9090/";
  EXPECT_EQ(store_.ReadText("gcp.endpoint"), "http://127.0.0.1:9090/");
}

TEST_F(StoreTest, FileInUseAndFailedReadsLeaveNoValues) {
  EXPECT_EQ(store_.FileInUse(), "");
  EXPECT_FALSE(store_.ReadFile());  // nothing named
  UseFile("c.toml", "[tls]\nca = 'file.crt'\n");
  EXPECT_EQ(store_.ReadText("tls.ca"), "file.crt");
  // A later failed read drops the earlier values, and the keys before the
  // syntax error are not kept either.
  std::string bad = dir_.Write("bad.toml", "[tls]\nca = 'partial.crt'\ncert = \n");
  // SetFile changes just the name; the earlier values stay until the next ReadFile.
  store_.SetFile(bad);
  EXPECT_EQ(store_.FileInUse(), bad);
  EXPECT_FALSE(store_.ReadFile());
  // The flag default answers, so neither 'file.crt' nor 'partial.crt' survived.
  EXPECT_EQ(store_.ReadText("tls.ca"), "ca.crt");
}

// A checked boolean accepts the boolean spellings and a file's own
// booleans, and names the key, the source and the value of anything else.
TEST_F(StoreTest, CheckedBoolRefusesWhatIsNotABoolean) {
  // The binding points at this local, so fleet.strict must not be read once the test body has
  // ended.
  FakeFlag strict;
  strict.value = "false";
  strict.is_bool = true;
  store_.Bind("fleet.strict", strict.Binding());
  store_.EnableEnvironment();
  struct Case {
    std::string file_name;
    std::string file;    // empty: no file
    std::string env;     // FLEET.STRICT, empty: unset
    std::string result;  // "true", "false" or the error
  };
  // The errors quote the full path, which is the one UseFile writes to.
  const std::string file_of = dir_.path() + "/";
  const Case cases[] = {
      {.file_name = "", .file = "", .env = "", .result = "false"},
      {.file_name = "", .file = "", .env = "true", .result = "true"},
      {.file_name = "", .file = "", .env = "F", .result = "false"},
      {.file_name = "", .file = "", .env = "yes",
       .result = "invalid fleet.strict: \"yes\" from the environment variable FLEET.STRICT (use true or false)"},
      {.file_name = "", .file = "", .env = "abc",
       .result = "invalid fleet.strict: \"abc\" from the environment variable FLEET.STRICT (use true or false)"},
      {.file_name = "a.toml", .file = "[fleet]\nstrict = true\n", .env = "", .result = "true"},
      {.file_name = "b.toml", .file = "[fleet]\nstrict = 'false'\n", .env = "", .result = "false"},
      {.file_name = "c.toml", .file = "[fleet]\nstrict = 1\n", .env = "",
       .result = "invalid fleet.strict: 1 from the file " + file_of + "c.toml (use true or false)"},
      {.file_name = "d.toml", .file = "[fleet]\nstrict = \"yes\"\n", .env = "",
       .result = "invalid fleet.strict: \"yes\" from the file " + file_of + "d.toml (use true or false)"},
      {.file_name = "e.json", .file = "{\"fleet\": {\"strict\": \"on\"}}", .env = "",
       .result = "invalid fleet.strict: \"on\" from the file " + file_of + "e.json (use true or false)"},
      {.file_name = "f.toml", .file = "[fleet.strict]\nx = 1\n", .env = "",
       .result = "invalid fleet.strict: a table or list from the file " + file_of + "f.toml (use true or false)"},
      {.file_name = "g.yaml", .file = "fleet:\n  strict: 1\n", .env = "", .result = "true"},
      {.file_name = "h.yaml", .file = "fleet:\n  strict: 2\n", .env = "",
       .result = "invalid fleet.strict: 2 from the file " + file_of + "h.yaml (use true or false)"},
      // The environment wins over the file, as for every key.
      {.file_name = "i.toml", .file = "[fleet]\nstrict = 'yes'\n", .env = "1", .result = "true"},
  };
  for (const Case& c : cases) {
    // Reading with no file named fails and so clears the file values of the previous row; the
    // result is ignored for that reason.
    store_.SetFile("");
    (void)store_.ReadFile();
    if (!c.file.empty()) UseFile(c.file_name, c.file);
    // A variable left from the previous row would win over this row's file: "abc" would otherwise
    // answer for a.toml.
    env_.erase("FLEET.STRICT");
    if (!c.env.empty()) env_["FLEET.STRICT"] = c.env;
    auto read = store_.ReadCheckedBool("fleet.strict");
    // Value and error are folded into one string, so a single comparison covers both outcomes.
    std::string got = read ? (*read ? "true" : "false") : read.error().Text();
    EXPECT_EQ(got, c.result) << c.file << c.env;
  }
  // A flag is parsed by the command line, which accepts only booleans.
  env_["FLEET.STRICT"] = "yes";
  // The given flag is the first source, so the "yes" that fails in the table is never looked up.
  strict.Give("true");
  auto read = store_.ReadCheckedBool("fleet.strict");
  // ASSERT stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read);
}

TEST(DefaultStoreTest, OneStorePerProcess) { EXPECT_EQ(&Default(), &Default()); }

}  // namespace
}  // namespace zembrant::config
