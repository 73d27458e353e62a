/*
 * Checks the configuration readers from the outside, mostly by writing a small file, loading it
 * through a Store and comparing what its keys read as. Most tests are tables of cases walked by a
 * loop, with the file name in each case choosing the reader by its extension. FormatForPath is
 * tested directly, without a file. The remaining tables cover equal settings across formats, the
 * text and boolean reading of single values, and syntax the readers must accept. A new case is
 * normally a new row, not a new test.
 */
#include "pkg/common/config/reader.h"

#include <gtest/gtest.h>

#include "pkg/common/config/store.h"
#include "tests/support/files.h"

namespace zembrant::config {
namespace {

using testsupport::TempDir;

// Reads `content` as the file `name` into a fresh store.
struct Loaded {
  // The outcome of ReadFile, kept beside the store so that a test can check it before trusting any
  // value read.
  base::Status status;
  Store store;
};

// The extension of `name` decides which reader parses `content`, so a wrong name tests the wrong
// reader. A failed read is not reported here: the caller must look at `status` first.
std::unique_ptr<Loaded> load(const TempDir& dir, const std::string& name, const std::string& content) {
  auto loaded = std::make_unique<Loaded>();
  // A lookup that finds nothing keeps variables set on the machine running the tests from
  // influencing the values.
  loaded->store.SetEnvironment([](const std::string&) { return std::nullopt; });
  loaded->store.SetFile(dir.Write(name, content));
  // Has to come after SetFile, which tells the store what to read.
  loaded->status = loaded->store.ReadFile();
  return loaded;
}

// The rows with no format mark the edges of the rule: "settings.TOML" fails on case,
// "dir.toml/config" has its dot in a directory name, "config." has an empty extension, and
// "config.toml.bak" is judged by "bak" alone. In the other direction, ".env" matches although
// nothing stands before its dot.
TEST(FormatForPathTest, ExactExtensionOfTheLastElement) {
  struct Case {
    const char* path;
    std::optional<Format> format;
  } cases[] = {
      {"config.toml", Format::kTOML},
      {"/home/ops/.zembrant/config.toml", Format::kTOML},
      {"a.json", Format::kJSON},
      {"a.yaml", Format::kYAML},
      {"a.yml", Format::kYAML},
      {"a.hcl", Format::kHCL},
      {"prod.tfvars", Format::kHCL},
      {"a.ini", Format::kINI},
      {"a.properties", Format::kProperties},
      {"a.props", Format::kProperties},
      {"a.prop", Format::kProperties},
      {"a.dotenv", Format::kDotenv},
      {".env", Format::kDotenv},
      {"a.b.yaml", Format::kYAML},
      {"settings.TOML", std::nullopt},
      {"settings.Json", std::nullopt},
      {"settings.conf", std::nullopt},
      {"config", std::nullopt},
      {"dir.toml/config", std::nullopt},
      {"config.", std::nullopt},
      {"", std::nullopt},
      {"config.toml.bak", std::nullopt},
  };
  // The path is added to the failure message because the loop gives every row the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(FormatForPath(c.path), c.format) << c.path;
}

// The same settings written in every format, with keys in mixed case.
struct FormatCase {
  // File name to write; its extension selects the reader.
  const char* name;
  const char* content;
};

// The entries differ in how they nest: sections or tables in TOML and INI, braces in JSON,
// indentation in config.yaml and flow style in config.yml, and dotted keys in the HCL, properties
// and dotenv entries. The retry count is a number in TOML but plain text in INI, so the test
// compares it as the text "3", which both must give. A setting added here has to be added to every
// entry, or the shared expectations fail for those without it.
const FormatCase kSameSettings[] = {
    {"config.toml",
     "# settings\n[GCP]\nProjectID = 'my-project'\n\n[tls]\nca = \"certs/ca.crt\"\n"
     "[logging]\nloglevel = 'debug'\nretries = 3\n[portal]\nuse-private-ip = true\n"},
    {"config.json",
     R"({"GCP": {"ProjectID": "my-project"}, "tls": {"ca": "certs/ca.crt"},
         "logging": {"loglevel": "debug", "retries": 3}, "portal": {"use-private-ip": true}})"},
    {"config.yaml",
     "GCP:\n  ProjectID: my-project\ntls:\n  ca: \"certs/ca.crt\"\nlogging:\n  loglevel: debug\n"
     "  retries: 3\nportal:\n  use-private-ip: true\n"},
    {"config.yml",
     "GCP: {ProjectID: my-project}\ntls: {ca: certs/ca.crt}\n"
     "logging: {loglevel: debug, retries: 3}\nportal: {use-private-ip: true}\n"},
    {"config.hcl",
     "\"GCP.ProjectID\" = \"my-project\"\n\"tls.ca\" = \"certs/ca.crt\" # CA\n"
     "\"logging.loglevel\" = \"debug\"\n\"logging.retries\" = 3\n"
     "\"portal.use-private-ip\" = true\n"},
    {"config.tfvars",
     "\"gcp.projectid\" = \"my-project\"\n\"tls.ca\" = \"certs/ca.crt\"\n"
     "\"logging.loglevel\" = \"debug\"\n\"logging.retries\" = 3\n\"portal.use-private-ip\" = true\n"},
    {"config.ini",
     "; settings\n[GCP]\nProjectID = my-project\n[tls]\nca = certs/ca.crt\n"
     "[logging]\nloglevel = debug\nretries = 3\n[portal]\nuse-private-ip = true\n"},
    {"config.properties",
     "# settings\nGCP.ProjectID = my-project\ntls.ca=certs/ca.crt\nlogging.loglevel:debug\n"
     "logging.retries 3\nportal.use-private-ip = true\n"},
    {"config.props", "gcp.projectid=my-project\ntls.ca=certs/ca.crt\nlogging.loglevel=debug\n"
                     "logging.retries=3\nportal.use-private-ip=true\n"},
    {"config.prop", "gcp.projectid=my-project\ntls.ca=certs/ca.crt\nlogging.loglevel=debug\n"
                    "logging.retries=3\nportal.use-private-ip=true\n"},
    {"config.env",
     "# settings\nGCP.PROJECTID=my-project\nexport tls.ca=\"certs/ca.crt\"\n"
     "LOGGING.LOGLEVEL: debug\nlogging.retries=3\nportal.use-private-ip='true'\n"},
    {"config.dotenv", "gcp.projectid=my-project\ntls.ca=certs/ca.crt\nlogging.loglevel=debug\n"
                      "logging.retries=3\nportal.use-private-ip=true\n"},
};

TEST(FormatsTest, SameSettingsReadTheSameInEveryFormat) {
  TempDir dir;
  for (const auto& c : kSameSettings) {
    SCOPED_TRACE(c.name);
    auto loaded = load(dir, c.name, c.content);
    // Stops the test at the first file that does not load, since the comparisons below would then
    // only repeat that one failure as many wrong values.
    ASSERT_TRUE(loaded->status) << loaded->status.error().Text();
    const Store& store = loaded->store;
    EXPECT_EQ(store.ReadText("gcp.projectid"), "my-project");
    // Asks for the same setting in upper case: lookup must ignore the case of the requested key as
    // well as that of the key in the file.
    EXPECT_EQ(store.ReadText("GCP.PROJECTID"), "my-project");
    EXPECT_EQ(store.ReadText("tls.ca"), "certs/ca.crt");
    EXPECT_EQ(store.ReadText("logging.loglevel"), "debug");
    EXPECT_EQ(store.ReadText("logging.retries"), "3");
    // Holds both for a real boolean, as in TOML or JSON, and for the text "true", as in INI or the
    // quoted dotenv value.
    EXPECT_TRUE(store.ReadBool("portal.use-private-ip"));
    EXPECT_EQ(store.ReadText("portal.use-private-ip"), "true");
    // Absent keys are not errors. The table "tls" exists here but has no such members, so they
    // read as empty text and as false.
    EXPECT_EQ(store.ReadText("tls.cert"), "");
    EXPECT_FALSE(store.ReadBool("tls.insecure"));
  }
}

// One value per case, read back as text and as a boolean.
struct ValueCase {
  const char* name;
  const char* content;
  // Dotted, lower-case path to look up, whatever spelling the file uses.
  const char* key;
  const char* text;
  // Expected boolean reading, which is false for a value that is not a boolean at all, such as
  // "1.2.3" or a list.
  bool boolean;
};

// Rows pin down where the type matters. In INI the 1 is text and reads as true, while TOML and
// JSON make it an integer, which reads as false. A YAML True becomes a boolean and prints as
// "true"; the TOML string 'True' keeps its capital yet is still true. JSON 18446744073709551615 is
// above the int64 maximum, so the reader stores a double, which rounds to 2^64 and prints with a
// final 6 instead of 5. The smallest int64, -9223372036854775808, still fits and stays exact.
const ValueCase kValues[] = {
    // Integers are true only in YAML and HCL.
    {"a.toml", "[portal]\nuse-private-ip = 1\n", "portal.use-private-ip", "1", false},
    {"a.json", R"({"portal": {"use-private-ip": 1}})", "portal.use-private-ip", "1", false},
    {"a.yaml", "portal:\n  use-private-ip: 1\n", "portal.use-private-ip", "1", true},
    {"a.hcl", "\"portal.use-private-ip\" = 1\n", "portal.use-private-ip", "1", true},
    {"a.hcl", "n = -5\n", "n", "-5", true},
    {"a.hcl", "n = 0x10\n", "n", "16", true},
    {"a.hcl", "n = 0\n", "n", "0", false},
    {"a.hcl", "n = 2.5\n", "n", "2.5", false},
    {"a.hcl", "n = 1e3\n", "n", "1000", false},
    {"a.ini", "[portal]\nuse-private-ip = 1\n", "portal.use-private-ip", "1", true},
    {"a.properties", "a = t\n", "a", "t", true},
    {"a.env", "LOGGING.JSON=yes\n", "logging.json", "yes", false},
    // YAML typing: quoted scalars are text, yes/no stay text, core booleans.
    {"a.yaml", "a: \"1\"\n", "a", "1", true},
    {"a.yaml", "a: '0'\n", "a", "0", false},
    {"a.yaml", "a: yes\n", "a", "yes", false},
    {"a.yaml", "a: on\n", "a", "on", false},
    {"a.yaml", "a: True\n", "a", "true", true},
    {"a.yaml", "a: FALSE\n", "a", "false", false},
    {"a.yaml", "a: \"true\"\n", "a", "true", true},
    {"a.yaml", "a: 0x1F\n", "a", "31", true},
    {"a.yaml", "a: 0o17\n", "a", "15", true},
    {"a.yaml", "a: 017\n", "a", "17", true},
    {"a.yaml", "a: 1e3\n", "a", "1000", false},
    {"a.yaml", "a: .5\n", "a", "0.5", false},
    {"a.yaml", "a: -.inf\n", "a", "-inf", false},
    {"a.yaml", "a: 99999999999999999999\n", "a", "100000000000000000000", false},
    {"a.yaml", "a: !!str 1\n", "a", "1", true},
    {"a.yaml", "a: !!float 2\n", "a", "2", false},
    {"a.yaml", "a: 1.2.3\n", "a", "1.2.3", false},
    {"a.yaml", "a: |\n  two\n  lines\n", "a", "two\nlines\n", false},
    {"a.yaml", "a: \"x\\\"y\"\nb: 'it''s'\n", "a", "x\"y", false},
    {"a.yaml", "a: \"x\\\"y\"\nb: 'it''s'\n", "b", "it's", false},
    {"a.yaml", "a: ~\n", "a", "", false},
    {"a.yaml", "base: &b {x: \"1\"}\nother: *b\n", "other.x", "1", true},
    // Floats: shortest plain decimal.
    {"a.toml", "a = 0.1\n", "a", "0.1", false},
    {"a.toml", "a = 1e21\n", "a", "1000000000000000000000", false},
    {"a.toml", "a = 1.5e-7\n", "a", "0.00000015", false},
    {"a.toml", "a = 3.0\n", "a", "3", false},
    {"a.json", R"({"a": 0.1})", "a", "0.1", false},
    {"a.json", R"({"a": 1E2})", "a", "100", false},
    {"a.json", R"({"a": 18446744073709551615})", "a", "18446744073709551616", false},
    {"a.json", R"({"a": -9223372036854775808})", "a", "-9223372036854775808", false},
    // Booleans and texts.
    {"a.toml", "a = false\n", "a", "false", false},
    {"a.toml", "a = 'True'\n", "a", "True", true},
    {"a.json", R"({"a": "FALSE"})", "a", "FALSE", false},
    {"a.json", R"({"a": "t"})", "a", "t", true},
    {"a.json", R"({"a": "caf\u00e9"})", "a", "caf\xC3\xA9", false},
    // Dates read as their TOML text.
    {"a.toml", "a = 1979-05-27\n", "a", "1979-05-27", false},
    // Tables and lists read as empty text.
    {"a.toml", "a = [1, 2]\n", "a", "", false},
    {"a.toml", "[a]\nb = 1\n", "a", "", false},
    {"a.json", R"({"a": {"b": true}})", "a", "", false},
    {"a.yaml", "a:\n  - true\n", "a", "", false},
    {"a.hcl", "a = [true]\n", "a", "", false},
    // Dotted keys and members named with dots.
    {"a.toml", "gcp.projectid = 'p'\n", "gcp.projectid", "p", false},
    {"a.json", R"({"gcp.projectid": "p"})", "gcp.projectid", "p", false},
    {"a.json", R"({"GCP.ProjectID": "p"})", "gcp.projectid", "p", false},
    {"a.yaml", "gcp.projectid: p\n", "gcp.projectid", "p", false},
    {"a.ini", "gcp.projectid = p\n", "gcp.projectid", "p", false},
    {"a.ini", "[gcp.sub]\nkey = v\n", "gcp.sub.key", "v", false},
    {"a.env", "Gcp.ProjectId=p\n", "gcp.projectid", "p", false},
};

TEST(FormatsTest, ValuesReadAsTextAndBoolean) {
  TempDir dir;
  for (const auto& c : kValues) {
    // The content is part of the trace because the file name alone does not identify a row.
    SCOPED_TRACE(std::string(c.name) + ": " + c.content);
    auto loaded = load(dir, c.name, c.content);
    ASSERT_TRUE(loaded->status) << loaded->status.error().Text();
    // Both readings use EXPECT, so a row with the wrong text still reports its boolean, and the
    // loop goes on to later rows.
    EXPECT_EQ(loaded->store.ReadText(c.key), c.text);
    EXPECT_EQ(loaded->store.ReadBool(c.key), c.boolean);
  }
}

// Whole files that parse, and the keys they give.
struct ParseCase {
  Format format;
  // An owned string rather than a pointer, because the TOML case assembles its text at run time.
  std::string content;
  std::vector<std::pair<std::string, std::string>> keys;  // key, text ("" = absent or empty)
};

// Loads the content afresh for a single key and passes a failed load on as an error, so the caller
// can tell a syntax error from a key that reads as empty.
base::Result<std::string> textIn(Format format, const std::string& content, const std::string& key) {
  TempDir dir;
  const char* names[] = {"a.toml", "a.json", "a.yaml", "a.hcl", "a.ini", "a.properties", "a.env"};
  // The numeric value of `format` is the index into `names`, so the array must list its files in
  // the order in which Format declares its values. A format added to one has to be added at the
  // same place in the other, or the content goes to the wrong reader or the index runs past the
  // end.
  auto loaded = load(dir, names[static_cast<int>(format)], content);
  if (!loaded->status) return base::Fail(loaded->status.error());
  return loaded->store.ReadText(key);
}

TEST(ReadersTest, SyntaxTheReadersAccept) {
  const ParseCase cases[] = {
      // HCL
      {Format::kHCL,
       "# hash\n// slashes\n/* block\ncomment */ a = \"x\" /* inline */\n"
       "b = \"tab\\there \\\"q\\\" \\u00e9 \\U0001F600\"\nc = \"${var.x} \\\\ ok\"\n",
       {{"a", "x"}, {"b", "tab\there \"q\" \xC3\xA9 \xF0\x9F\x98\x80"}, {"c", "${var.x} \\ ok"}}},
      {Format::kHCL, "a = <<EOF\nline one\n  line two\nEOF\nb = <<-EOT\n    x\n      y\n    EOT\n",
       {{"a", "line one\n  line two\n"}, {"b", "x\n  y\n"}}},
      {Format::kHCL, "a = null\nb = [1, \"x\", [true], {c = 1},]\nc = {\n  d = 1\n  e: 2, f = 3\n}\n",
       {{"a", ""}, {"b", ""}, {"c.d", ""}}},
      {Format::kHCL,
       "service \"web\" \"blue\" {\n  port = 80\n}\nservice \"db\" { port = 5432 }\n"
       "\"Quoted.Key\" = \"q\"\nbare-key.with.dots = \"d\"\n",
       {{"quoted.key", "q"}, {"bare-key.with.dots", "d"}, {"service", ""}}},
      {Format::kHCL, "", {{"a", ""}}},
      // INI
      {Format::kINI,
       "top = level\n# hash comment\n; semicolon comment\n[Server]\nHost: example.org\n"
       "url = http://x/?a=b\nquoted = \"  spaced  \"\nsingle = 'one'\nempty =\n"
       "[server] ; again\nport = 1\nport = 2\nsecret = a;b#c\n",
       {{"top", "level"},
        {"server.host", "example.org"},
        {"server.url", "http://x/?a=b"},
        {"server.quoted", "  spaced  "},
        {"server.single", "one"},
        {"server.empty", ""},
        {"server.port", "2"},
        {"server.secret", "a;b#c"}}},
      // Java properties
      {Format::kProperties,
       "! bang comment\n  # indented comment\nkey1 = value one\nkey2:value2\nkey3 value3\n"
       "long = first \\\n       second\\\n third\nesc = a\\tb\\nc\\u00e9\\\\\\q\n"
       "sp\\ ace\\=d = x\nsurrogate = \\uD83D\\uDE00\ntrail = b  \nempty\n"
       "dup = 1\ndup = 2\nwin\\r\\n = crlf\r\nnext = line\r\n",
       {{"key1", "value one"},
        {"key2", "value2"},
        {"key3", "value3"},
        {"long", "first secondthird"},
        {"esc", "a\tb\nc\xC3\xA9\\q"},
        {"sp ace=d", "x"},
        {"surrogate", "\xF0\x9F\x98\x80"},
        {"trail", "b  "},
        {"empty", ""},
        {"dup", "2"},
        {"next", "line"}}},
      {Format::kProperties, "a.b.c = deep\nA.B.d = other\n", {{"a.b.c", "deep"}, {"a.b.d", "other"}}},
      {Format::kProperties, "a.b = 1\na = 2\n", {{"a", "2"}, {"a.b", ""}}},
      // dotenv
      {Format::kDotenv,
       "# comment\nexport A=1\nB : two words  # trailing comment\nC=\"line\\nnext \\\"q\\\" \\$HOME\"\n"
       "D='literal \\n $HOME'\nE=#not-a-comment\nF=\nG=\"multi\nline\"\n  H=indented\n"
       "I=$HOME\nportal.use-private-ip=true\nA=overridden\nJ=\"x\" # after quotes\r\nK=crlf\r\n",
       {{"a", "overridden"},
        {"b", "two words"},
        {"c", "line\nnext \"q\" $HOME"},
        {"d", "literal \\n $HOME"},
        {"e", "#not-a-comment"},
        {"f", ""},
        {"g", "multi\nline"},
        {"h", "indented"},
        {"i", "$HOME"},
        {"portal.use-private-ip", "true"},
        {"j", "x"},
        {"k", "crlf"}}},
      // TOML text that looks deep but is not.
      {Format::kTOML,
       "a = \"" + std::string(3000, '[') + "\"\nb = '''" + std::string(3000, '{') +
           "'''\nc = [" + [] {
             std::string floats;
             // The dot in 1.5 is a decimal point, not a key separator, so 3000 of them must not
             // count as nesting. The brackets and braces inside the strings above test the same
             // thing. The last element leaves a trailing comma, which TOML allows in an array.
             for (int i = 0; i < 3000; ++i) floats += "1.5, ";
             return floats;
           }() + "]\n[x.y.z]\nw = 1\n[x.y.q]\nw = 2\n",
       {{"a", std::string(3000, '[')}, {"x.y.q.w", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    for (const auto& [key, text] : c.keys) {
      // The file is written and parsed again for each key, which is slow but keeps the lookups
      // independent.
      auto got = textIn(c.format, c.content, key);
      // Must be an ASSERT: the next line dereferences `got`, which holds no text after a failed
      // load.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, text) << key;
    }
  }
}

}  // namespace
}  // namespace zembrant::config
