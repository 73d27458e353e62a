// The ENVIRONMENT section of the built manual page against the settings
// table: the section is written by hand (the help screens it is generated
// from show no keys), so this is what keeps it from drifting when a key is
// added or renamed.
#include <gtest/gtest.h>

#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"
#include "tests/support/files.h"

namespace zembrant::cli {
namespace {

// The variables the tool reads that are not configuration keys.
const std::set<std::string> kOtherVariables = {"NO_COLOR", "GOOGLE_APPLICATION_CREDENTIALS", "HOME"};

// The roff source of one section, from its .SH line to the next.
std::string sectionOf(const std::string& page, const std::string& heading) {
  std::string section;
  bool on = false;
  for (const std::string& line : testsupport::Lines(page)) {
    if (line.starts_with(".SH ")) {
      on = line == ".SH " + heading;
      continue;
    }
    if (on) section += line + "\n";
  }
  return section;
}

// roff's "\-" as the dash it prints.
std::string unescaped(std::string text) { return std::regex_replace(text, std::regex(R"(\\-)"), "-"); }

// The names in bold on each tag line (the line after .TP): ".B NAME" or
// ".BR A ", " B" (the bold and roman words alternate).
std::vector<std::string> taggedNames(const std::string& section) {
  std::vector<std::string> names;
  bool tag = false;
  for (const std::string& line : testsupport::Lines(section)) {
    if (tag && line.starts_with(".B ")) names.push_back(unescaped(line.substr(3)));
    if (tag && line.starts_with(".BR ")) {
      std::istringstream words(line.substr(4));
      std::string word;
      for (bool bold = true; words >> std::quoted(word); bold = !bold) {
        if (bold) names.push_back(unescaped(word));
      }
    }
    tag = line == ".TP";
  }
  return names;
}

// The bold names of the parenthesis after `lead` in the section's prose.
std::set<std::string> namesListedAfter(const std::string& section, const std::string& lead) {
  std::string prose = std::regex_replace(section, std::regex("\n"), " ");
  size_t start = prose.find(lead + " (");
  if (start == std::string::npos) return {};
  size_t end = prose.find(')', start);
  std::string list = prose.substr(start, end - start);
  std::set<std::string> names;
  std::regex bold(R"(\\fB([^\\]*)\\fR)");
  for (std::sregex_iterator it(list.begin(), list.end(), bold), last; it != last; ++it) names.insert((*it)[1]);
  return names;
}

class ManPageEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string page = testsupport::ReadFile(ZEMBRANT_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << "cannot read " << ZEMBRANT_MAN_PAGE;
    environment_ = sectionOf(page, "ENVIRONMENT");
    ASSERT_FALSE(environment_.empty()) << "no ENVIRONMENT section in " << ZEMBRANT_MAN_PAGE;
  }

  std::string environment_;
};

TEST_F(ManPageEnvironmentTest, EveryKeysVariableHasOneEntryAndNoOtherIsListed) {
  std::set<std::string> expected = kOtherVariables;
  for (const Setting& s : Settings()) {
    if (!s.key.empty()) expected.insert(s.environment());
  }
  std::vector<std::string> listed = taggedNames(environment_);
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()),
            std::multiset<std::string>(expected.begin(), expected.end()))
      << environment_;
}

TEST_F(ManPageEnvironmentTest, TheVariablesThatHideKeysAreEveryKeysFirstPart) {
  std::set<std::string> expected;
  for (const Setting& s : Settings()) {
    if (!s.key.empty()) expected.insert(config::EnvironmentName(s.key.substr(0, s.key.find('.'))));
  }
  EXPECT_EQ(namesListedAfter(environment_, "A variable named after a leading part of a key"), expected)
      << environment_;
}

}  // namespace
}  // namespace zembrant::cli
