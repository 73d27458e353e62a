/*
 * Runs ParseLevel over accepted names and near misses such as other case, a trailing space and the
 * empty text.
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
  const Case cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},       {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError},    {"fatal", Level::kFatal},
      {"WARN", Level::kInvalid}, {"Info", Level::kInvalid},   {"trace", Level::kInvalid},
      {"", Level::kInvalid},     {"info ", Level::kInvalid}, {"panic", Level::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Level> got = ParseLevel(c.text);
    // kInvalid in the table means that parsing must fail. The ASSERT checks come first because
    // they leave the test before error() or the value is read from the wrong kind of result.
    if (c.want == Level::kInvalid) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "invalid level");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace zembrant::log
