/*
 * Checks the escaped text and the returned count of AppendVisible, first without an indentation
 * and then with one.
 */
#include "pkg/common/log/visible_text.h"

#include <gtest/gtest.h>

namespace zembrant::log {
namespace {

TEST(VisibleTextTest, ControlsAndHiddenCharactersAreEscapedOthersKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "web-1 ran: uptime", "web-1 ran: uptime"},
      {"line breaks and tabs kept", "a\nb\tc", "a\nb\tc"},
      {"escape and bell", "\033]0;pwned\a\033[2J", "\\x1b]0;pwned\\a\\x1b[2J"},
      {"short escapes", "\b\f\r\v", "\\b\\f\\r\\v"},
      {"other C0 and DEL", std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u0080\\u0085\\u009b\\u009f"},
      {"bidirectional overrides and isolates", "\u202atxt\u202e\u2066\u2069", "\\u202atxt\\u202e\\u2066\\u2069"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"bytes that are not UTF-8", "ok\xff\x9b[31m\xc3", "ok\\xff\\x9b[31m\\xc3"},
      {"letters and symbols kept", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"backslashes kept", "C:\\x1b", "C:\\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";
    size_t points = AppendVisible(out, c.in);
    EXPECT_EQ(out, "<" + c.out);
    // What the padding counts: the code points shown.
    size_t shown = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
    // point: the three-byte euro sign adds 1.
    for (unsigned char ch : c.out) shown += (ch & 0xc0) != 0x80 ? 1 : 0;
    EXPECT_EQ(points, shown);
  }
}

// The indentation is the handler's layout, not the text: the count it
// returns for the padding is the same with or without one.
TEST(VisibleTextTest, AnIndentFollowsEveryLineBreakUncounted) {
  struct Case {
    std::string in;
    std::string out;
    size_t points;
  };
  // In the third case x is 1, the escaped \r 2, the line break and tab 1 each and INFO 4, which
  // makes 9; the >> adds nothing.
  const Case cases[] = {
      {"a\nb", "a\n>>b", 3},
      {"\n\n", "\n>>\n>>", 2},
      {"x\r\n\tINFO", "x\\r\n>>\tINFO", 9},
      {"\xc3\xa9\n\xc3\xbc", "\xc3\xa9\n>>\xc3\xbc", 3},
      // Other line and paragraph breaks are escaped, not followed.
      {"a\xe2\x80\xa8" "b\x0b" "c\x85", "a\\u2028b\\vc\\x85", 15},
      {"no break\tat all", "no break\tat all", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string indented;
    EXPECT_EQ(AppendVisible(indented, c.in, ">>"), c.points);
    EXPECT_EQ(indented, c.out);
    // The same input without an indentation must give the same count.
    std::string plain;
    EXPECT_EQ(AppendVisible(plain, c.in), c.points);
  }
}

}  // namespace
}  // namespace zembrant::log
