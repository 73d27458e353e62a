/*
 * Checks the level lookups in both directions with tables of cases: text to level, and level to
 * name, label, colour and number.
 */
#include "pkg/common/log/level.h"

#include <gtest/gtest.h>

namespace zembrant::log {
namespace {

TEST(LevelTest, ParsesExactNamesOnly) {
  struct Case {
    std::string_view text;
    Level want;
  };
  // Wrong case, a trailing space and the empty text must all fail, as must words outside the list;
  // kInvalid marks these cases.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},       {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError},    {"fatal", Level::kFatal},
      {"WARN", Level::kInvalid}, {"Info", Level::kInvalid},   {"trace", Level::kInvalid},
      {"", Level::kInvalid},     {"info ", Level::kInvalid}, {"panic", Level::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Level> got = ParseLevel(c.text);
    if (c.want == Level::kInvalid) {
      // An assertion that ends the test, because the next line reads an error that a successful
      // result would not hold.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "invalid level");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LevelTest, NamesLabelsAndColours) {
  struct Case {
    Level level;
    int number;
    std::string_view name, label;
    int colour;
  };
  const Case cases[] = {
      {Level::kDebug, 0, "debug", "DEBUG", 37}, {Level::kInfo, 1, "info", "INFO", 34},
      {Level::kWarn, 2, "warn", "WARN", 33},    {Level::kError, 3, "error", "ERROR", 31},
      {Level::kFatal, 4, "fatal", "FATAL", 31}, {Level::kInvalid, -1, "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelLabel(c.level), c.label);
    EXPECT_EQ(LevelColour(c.level), c.colour);
    // The numbers matter as well, because the lookups use them as table indexes.
    EXPECT_EQ(static_cast<int>(c.level), c.number);
  }
}

}  // namespace
}  // namespace zembrant::log
