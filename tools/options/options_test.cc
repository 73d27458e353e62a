#include "tools/options/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zembrant::tooloptions {
namespace {

// What a parse saw, in order, as one text per word handled.
struct Seen {
  std::vector<std::string> events;
  std::string outcome;
};

Seen parse(const std::vector<std::string>& words, bool with_others, bool with_rest) {
  Seen seen;
  Parser parser;
  parser.Value("--name", [&](const std::string& v) {
    seen.events.push_back("name=" + v);
    return base::Ok();
  });
  parser.Value("--arg", [&](const std::string& v) {
    seen.events.push_back("arg=" + v);
    return base::Ok();
  }, /*glued=*/true);
  parser.Value("--number", [&](const std::string& v) -> base::Status {
    if (v.find_first_not_of("0123456789") != std::string::npos) return base::Fail("--number wants a number");
    seen.events.push_back("number=" + v);
    return base::Ok();
  });
  parser.Switch("--quiet", [&] {
    seen.events.push_back("quiet");
    return base::Ok();
  });
  parser.Switch("--help", [&] {
    seen.events.push_back("help");
    return base::Ok();
  }, /*ends=*/true);
  if (with_others) {
    parser.Others([&](const std::string& w) -> base::Status {
      if (w.starts_with("-")) return base::Fail("no such flag " + w);
      seen.events.push_back("word " + w);
      return base::Ok();
    });
  }
  if (with_rest) parser.RestAfterDashes();
  auto rest = parser.Parse(words);
  if (!rest) {
    seen.outcome = "error: " + rest.error().Text();
  } else {
    for (const auto& w : *rest) seen.outcome += "[" + w + "]";
  }
  return seen;
}

TEST(ParserTest, HandsEveryWordToItsHandlerInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    bool others, rest;
    std::vector<std::string> events;
    std::string outcome;
  };
  const Case cases[] = {
      {"values and switches", {"--name", "a b", "--quiet", "--name", "--quiet"}, false, false,
       {"name=a b", "quiet", "name=--quiet"}, ""},
      {"a value may be empty", {"--name", ""}, false, false, {"name="}, ""},
      {"glued only where allowed", {"--arg=x=y", "--arg", "z"}, false, false, {"arg=x=y", "arg=z"}, ""},
      {"not glued", {"--name=x"}, false, false, {}, "error: unknown option --name=x"},
      {"missing value", {"--quiet", "--name"}, false, false, {"quiet"}, "error: --name needs a value"},
      {"the handler's error stops the parse", {"--number", "x", "--quiet"}, false, false, {},
       "error: --number wants a number"},
      {"unknown word", {"host"}, false, false, {}, "error: unknown option host"},
      {"others take the rest", {"a", "--quiet", "b"}, true, false, {"word a", "quiet", "word b"}, ""},
      {"others reject", {"a", "-x", "b"}, true, false, {"word a"}, "error: no such flag -x"},
      {"an ending switch leaves the rest unread", {"--help", "--bogus", "--name"}, false, false, {"help"}, ""},
      {"words after --", {"--quiet", "--", "cmd", "--name", "--"}, false, true, {"quiet"}, "[cmd][--name][--]"},
      {"nothing after --", {"--"}, false, true, {}, ""},
      {"-- as a word", {"--"}, true, false, {}, "error: no such flag --"},
      {"-- as a value", {"--name", "--", "x"}, true, true, {"name=--", "word x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen = parse(c.words, c.others, c.rest);
    EXPECT_EQ(seen.events, c.events);
    EXPECT_EQ(seen.outcome, c.outcome);
  }
}

}  // namespace
}  // namespace zembrant::tooloptions
