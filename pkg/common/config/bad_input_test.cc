#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "pkg/common/config/reader.h"
#include "tests/support/files.h"

namespace zembrant::config {
namespace {

using testsupport::TempDir;

// Used in failure messages only, and indexed by the numeric value of Format, so the order here
// must follow that enum.
const char* const kNames[] = {"a.toml", "a.json", "a.yaml", "a.hcl", "a.ini", "a.properties", "a.env"};

// Reserving the full size up front spares the repeated growth for the long inputs below. The count
// must not be negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each of these is refused as a whole.
struct BadCase {
  Format format;
  std::string content;
};

std::vector<BadCase> syntaxErrors() {
  return {
      {Format::kTOML, "a = \n"},
      {Format::kTOML, "[a\nb = 1\n"},
      {Format::kTOML, "a = \"open\n"},
      {Format::kTOML, "a = 1\nb = 2\nc = nope\n"},
      {Format::kJSON, ""},
      {Format::kJSON, R"({"a": })"},
      {Format::kJSON, R"({"a": 1,})"},
      {Format::kJSON, R"({"a": 1} extra)"},
      {Format::kJSON, R"([1, 2])"},
      {Format::kJSON, R"("text")"},
      {Format::kJSON, R"(null)"},
      {Format::kJSON, "{\"a\": 1 /* no comments */}"},
      {Format::kYAML, "a: [1, 2\n"},
      {Format::kYAML, "- 1\n- 2\n"},
      {Format::kYAML, "just text\n"},
      {Format::kYAML, "a: \"open\n"},
      {Format::kYAML, "a: *nowhere\n"},
      {Format::kYAML, "a: 1\n---\nb: 2\n"},
      {Format::kYAML, "? [a, b]\n: c\n"},
      {Format::kYAML, "a: !!int x\n"},
      {Format::kYAML, "a: !!bool yes\n"},
      {Format::kYAML, "a:\n  b: 1\n c: 2\n"},
      {Format::kHCL, "a = \n"},
      {Format::kHCL, "a = \"open\n"},
      {Format::kHCL, "a = foo\n"},
      {Format::kHCL, "a = var.x\n"},
      {Format::kHCL, "a { b = 1\n"},
      {Format::kHCL, "a = [1, 2\n"},
      {Format::kHCL, "a = [1 2]\n"},
      {Format::kHCL, "/* open comment\na = 1\n"},
      {Format::kHCL, "a = \"\\q\"\n"},
      {Format::kHCL, "a = \"\\uD800\"\n"},
      {Format::kHCL, "a = 1 b = 2\n"},
      {Format::kHCL, "a\n"},
      {Format::kHCL, "a = 1.\n"},
      {Format::kHCL, "a = 12abc\n"},
      {Format::kHCL, "a = <<EOF\nno end\n"},
      {Format::kHCL, "a = 1\n}\n"},
      {Format::kHCL, "= 1\n"},
      {Format::kHCL, "a = @\n"},
      {Format::kINI, "[gcp\nprojectid = p\n"},
      {Format::kINI, "[]\n"},
      {Format::kINI, "[gcp] projectid = p\n"},
      {Format::kINI, "novalue\n"},
      {Format::kINI, "= value\n"},
      {Format::kProperties, "a = \\u12G4\n"},
      {Format::kProperties, "a = \\u12\n"},
      {Format::kProperties, "a = \\uD800\n"},
      {Format::kProperties, "a = \\uDC00\n"},
      {Format::kDotenv, "A=\"open\n"},
      {Format::kDotenv, "A='open\n"},
      {Format::kDotenv, "A\n"},
      {Format::kDotenv, "=x\n"},
      {Format::kDotenv, "A=\"x\" junk\n"},
      {Format::kDotenv, "A B=1\n"},
      {Format::kDotenv, "A$=1\n"},
      {Format::kDotenv, "export\n"},
  };
}

TEST(BadInputTest, SyntaxErrorsFailTheWholeRead) {
  for (const auto& c : syntaxErrors()) {
    auto result = ParseConfig(c.format, c.content);
    EXPECT_FALSE(result) << kNames[static_cast<int>(c.format)] << ": " << c.content;
  }
}

// Duplicate keys: refused where the format forbids them or leaves them
// undefined (TOML, JSON, YAML, HCL attributes), the later one wins in the
// line formats (INI, properties, dotenv). Tables of the same name merge.
TEST(BadInputTest, DuplicateKeys) {
  struct Case {
    Format format;
    std::string content;
    bool ok;
  } cases[] = {
      {Format::kTOML, "a = 1\na = 2\n", false},
      {Format::kTOML, "A = 1\na = 2\n", false},
      {Format::kTOML, "[GCP]\nprojectid = 'p'\n[gcp]\nzone = 'z'\n", true},
      {Format::kTOML, "[GCP]\nprojectid = 'p'\n[gcp]\nProjectId = 'q'\n", false},
      {Format::kJSON, R"({"a": 1, "a": 2})", false},
      {Format::kJSON, R"({"A": 1, "a": 2})", false},
      {Format::kJSON, R"({"a": {"x": 1}, "A": {"y": 2}})", true},
      {Format::kYAML, "a: 1\na: 2\n", false},
      {Format::kYAML, "a: 1\nA: 2\n", false},
      {Format::kYAML, "a: ~\na: 2\n", false},
      {Format::kHCL, "a = 1\na = 2\n", false},
      {Format::kHCL, "a = 1\nA = 2\n", false},
      {Format::kHCL, "a = 1\na { }\n", false},
      {Format::kHCL, "a { }\na { }\n", true},
      {Format::kINI, "[s]\na = 1\na = 2\n", true},
      {Format::kProperties, "a = 1\na = 2\n", true},
      {Format::kDotenv, "A=1\nA=2\n", true},
  };
  for (const auto& c : cases) {
    auto result = ParseConfig(c.format, c.content);
    EXPECT_EQ(result.has_value(), c.ok) << kNames[static_cast<int>(c.format)] << ": " << c.content;
  }
  // The later line wins.
  auto ini = ParseConfig(Format::kINI, "[s]\na = 1\na = 2\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->table().at("s.a").text(), "2");
}

// 10,000 levels of nesting are refused, not a stack overflow.
TEST(BadInputTest, DeepNesting) {
  const int n = 10000;
  const BadCase cases[] = {
      {Format::kTOML, "a = " + repeat("[", n) + repeat("]", n) + "\n"},
      {Format::kTOML, "a = " + repeat("{b=", n) + "1" + repeat("}", n) + "\n"},
      {Format::kTOML, "[a" + repeat(".a", n) + "]\nx = 1\n"},
      {Format::kTOML, "[[a" + repeat(".a", n) + "]]\nx = 1\n"},
      {Format::kTOML, "a" + repeat(".a", n) + " = 1\n"},
      {Format::kTOML, "a = [" + repeat("{b.b.b.b.b.b.b.b.b.b = [", 200) + repeat("]}", 200) + "]\n"},
      {Format::kTOML, "[x" + repeat(".x", 600) + "]\n" + "y" + repeat(".y", 600) + " = 1\n"},
      {Format::kJSON, repeat("[", n) + repeat("]", n)},
      {Format::kJSON, repeat("{\"a\":", n) + "1" + repeat("}", n)},
      {Format::kYAML, "a: " + repeat("[", n) + repeat("]", n) + "\n"},
      {Format::kYAML, "a: " + repeat("{b: ", n) + "1" + repeat("}", n) + "\n"},
      {Format::kYAML, "a:\n" + repeat("- ", n) + "1\n"},
      {Format::kHCL, "a = " + repeat("[", n) + repeat("]", n) + "\n"},
      {Format::kHCL, "a = " + repeat("{b = ", n) + "1" + repeat("}", n) + "\n"},
      {Format::kHCL, repeat("a {\n", n) + repeat("}\n", n)},
      {Format::kHCL, repeat("a \"l\" \"m\" {\n", n) + repeat("}\n", n)},
      {Format::kProperties, "a" + repeat(".a", n) + " = 1\n"},
  };
  for (const auto& c : cases) {
    auto result = ParseConfig(c.format, c.content);
    EXPECT_FALSE(result) << kNames[static_cast<int>(c.format)] << ": " << c.content.substr(0, 40);
  }
  // Modest nesting is fine.
  EXPECT_TRUE(ParseConfig(Format::kTOML, "a = " + repeat("[", 100) + repeat("]", 100)));
  EXPECT_TRUE(ParseConfig(Format::kTOML, "[a" + repeat(".a", 500) + "]\nx = 1\n"));
  EXPECT_TRUE(ParseConfig(Format::kJSON, repeat("{\"a\":", 900) + "1" + repeat("}", 900)));
  EXPECT_TRUE(ParseConfig(Format::kYAML, "a: " + repeat("[", 100) + repeat("]", 100)));
  EXPECT_TRUE(ParseConfig(Format::kHCL, repeat("a {\n", 300) + repeat("}\n", 300)));
  EXPECT_TRUE(ParseConfig(Format::kProperties, "a" + repeat(".a", 900) + " = 1\n"));
}

// A few names expanding to a billion values.
TEST(BadInputTest, YAMLAliasExpansionIsBounded) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    doc += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
           ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto result = ParseConfig(Format::kYAML, doc);
  EXPECT_FALSE(result);
  // Aliases within reason still work.
  EXPECT_TRUE(ParseConfig(Format::kYAML, "base: &b {x: 1}\none: *b\ntwo: *b\n"));
}

TEST(BadInputTest, InvalidUtf8InEveryFormat) {
  const BadCase cases[] = {
      {Format::kTOML, "a = \"\xFF\"\n"},
      {Format::kJSON, "{\"a\": \"\xC3\x28\"}"},
      {Format::kYAML, "a: \xFE\xFF\n"},
      {Format::kHCL, "a = \"\xED\xA0\x80\"\n"},
      {Format::kINI, "[s]\na = \xC0\xAF\n"},
      {Format::kProperties, "a = \x80\n"},
      {Format::kDotenv, "A=\xF8\x88\x80\x80\x80\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseConfig(c.format, c.content)) << kNames[static_cast<int>(c.format)];
  }
  // A byte order mark is skipped.
  auto bom = ParseConfig(Format::kJSON, "\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->table().at("a").integer(), 1);
}

TEST(BadInputTest, BinaryGarbageInEveryFormat) {
  // The fixed seed gives the same bytes on every run and platform, so a failure can be repeated.
  // 4,096 random bytes are practically certain to contain invalid UTF-8, which is why even the
  // lenient line formats must refuse them.
  std::mt19937 random(1234);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>(random() & 0xFF);
  for (int format = 0; format < 7; ++format) {
    EXPECT_FALSE(ParseConfig(static_cast<Format>(format), garbage)) << kNames[format];
  }
}

// Every format reads every mutation of a valid file without crashing; run
// here briefly, and at length by the fuzz targets.
TEST(BadInputTest, MutatedFilesNeverCrash) {
  // One valid text for each format, in the order of the Format values, as the loop below uses one
  // number for both.
  const std::string seeds[] = {
      "[gcp]\nprojectid = 'p'\na = [1, {b = 2}]\n",
      R"({"gcp": {"projectid": "p", "a": [1, {"b": 2.5}]}})",
      "gcp:\n  projectid: p\n  a: [1, {b: 2}]\n",
      "\"gcp.projectid\" = \"p\"\nb \"l\" { c = [1, { d = <<EOF\nx\nEOF\n }] }\n",
      "[gcp]\nprojectid = p\n",
      "gcp.projectid = p\\\n  q\\u00e9\n",
      "export GCP.PROJECTID=\"p\\n\"\nB='x' # c\n",
  };
  // Characters that carry meaning in at least one format, so that edits hit the syntax more often
  // than random letters would.
  const char specials[] = "[]{}\"'\\.=:,#\n -<>!*&|~";
  std::mt19937 random(99);
  for (int format = 0; format < 7; ++format) {
    for (int round = 0; round < 2000; ++round) {
      std::string text = seeds[format];
      int edits = 1 + random() % 4;
      // Earlier erasures can use up the text, and the modulo below needs a size above zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = random() % text.size();
        switch (random() % 3) {
          // The size of the array includes the closing zero byte, so one is taken off to keep it
          // out of the choice.
          case 0: text[at] = specials[random() % (sizeof specials - 1)]; break;
          // Erasing past the end is fine: erase stops at the end of the string.
          case 1: text.erase(at, 1 + random() % 3); break;
          default: text.insert(at, 1, specials[random() % (sizeof specials - 1)]); break;
        }
      }
      (void)ParseConfig(static_cast<Format>(format), text);
    }
  }
}

// Test framework objects are made anew for each test, so every test works in its own temporary
// directory.
class FileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileTest, MissingFile) {
  auto result = ReadConfigFile(dir_.Path("absent.toml"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("No such file"), std::string::npos) << result.error().Text();
}

TEST_F(FileTest, DirectoryAsPath) {
  // The name has a supported extension, so the refusal has to come from the kind of the entry and
  // not from its name.
  std::filesystem::create_directory(dir_.Path("conf.toml"));
  auto result = ReadConfigFile(dir_.Path("conf.toml"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("is a directory"), std::string::npos) << result.error().Text();
}

// Opening a pipe for reading normally waits until someone opens it for writing. Nobody does here,
// so a reader that opened it the plain way would hang the test.
TEST_F(FileTest, NamedPipeDoesNotBlock) {
  ASSERT_EQ(mkfifo(dir_.Path("pipe.toml").c_str(), 0600), 0);
  auto result = ReadConfigFile(dir_.Path("pipe.toml"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("not a regular file"), std::string::npos);
}

TEST_F(FileTest, DevicesAreRefused) {
  // The link has an ordinary name, but its target never ends. The check must therefore look at
  // what the link leads to, not at the link or its extension.
  std::filesystem::create_symlink("/dev/zero", dir_.Path("zero.toml"));
  EXPECT_FALSE(ReadConfigFile(dir_.Path("zero.toml")));
}

TEST_F(FileTest, UnreadableFile) {
  std::string path = dir_.Write("secret.toml", "a = 1\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  if (geteuid() == 0) {
    // Permission bits do not stop root; a path through a file is unreadable
    // for everyone.
    auto result = ReadConfigFile(path + "/x.toml");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Text().find("Not a directory"), std::string::npos);
    // Ends the test here for root, after the check above has run; the permission check below is
    // for other users only.
    GTEST_SKIP() << "running as root: permission bits cannot make a file unreadable";
  }
  auto result = ReadConfigFile(path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("Permission denied"), std::string::npos);
}

TEST_F(FileTest, HugeFileIsRefusedUnread) {
  std::string path = dir_.Path("huge.yaml");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 100 << 20 is 104,857,600 bytes. Setting the length without writing keeps the test fast and
  // takes almost no disk space.
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);  // sparse: 100 MB of nothing
  close(fd);
  auto result = ReadConfigFile(path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("file too large"), std::string::npos);
}

// The extension is matched with its case, so TOML in capitals is refused. The same content is
// accepted under settings.toml, which shows that the name alone made the difference. An empty path
// has no extension and fails too.
TEST_F(FileTest, UnsupportedExtensionIsNotOpened) {
  std::string path = dir_.Write("settings.TOML", "a = 1\n");
  EXPECT_FALSE(ReadConfigFile(path));
  EXPECT_FALSE(ReadConfigFile(dir_.Write("settings.conf", "a = 1\n")));
  EXPECT_FALSE(ReadConfigFile(""));
  EXPECT_TRUE(ReadConfigFile(dir_.Write("settings.toml", "a = 1\n")));
}

}  // namespace
}  // namespace zembrant::config
