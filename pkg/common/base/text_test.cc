/*
 * Checks the text helpers against literal expected strings, with non-ASCII input spelled as byte
 * escapes. The quoting cases cover each kind of output: plain text, named escapes, raw bytes and
 * characters that do not print. The validity cases set malformed sequences beside well-formed
 * ones.
 */
#include "pkg/common/base/text.h"

#include <gtest/gtest.h>

namespace zembrant::base {
namespace {

TEST(TextTest, QuoteEscapesLikeTheCommandLineShowsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Run", "\"Run\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, QuoteRuneBackquoteAndCodePoint) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(BackquoteOrQuote("nosuch"), "`nosuch`");
  EXPECT_EQ(BackquoteOrQuote("a`b"), "\"a`b\"");
  EXPECT_EQ(BackquoteOrQuote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(BackquoteList({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(BackquoteList({"a", "b c"}), "[`a` `b c`]");
  EXPECT_EQ(BackquoteList({}), "[]");
  EXPECT_EQ(FormatCodePoint('@'), "U+0040 '@'");
  EXPECT_EQ(FormatCodePoint(0x1F600), "U+1F600 '\xf0\x9f\x98\x80'");
  EXPECT_EQ(FormatCodePoint(0x07), "U+0007");
}

TEST(TextTest, CodePointCountTakesAnInvalidByteAsOne) {
  // Five two-byte letters count as five.
  EXPECT_EQ(CodePointCount("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 5u);
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(CodePointCount("a\xff" "b"), 3u);
}

TEST(TextTest, HexBytes) {
  EXPECT_EQ(HexBytes(""), "");
  // The explicit length keeps the final zero byte, which a conversion from a C string would drop.
  EXPECT_EQ(HexBytes(std::string("\x0a\x06u\xff\x00", 5)), "0A 06 75 FF 00");
}

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(IsValidUtf8("plain \xe2\x82\xac"));
  // A genuine U+FFFD: it decodes to kRuneError, but with width 3.
  EXPECT_TRUE(IsValidUtf8("\xef\xbf\xbd"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\x80"));      // overlong
}

}  // namespace
}  // namespace zembrant::base
