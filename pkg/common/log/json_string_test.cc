/*
 * Checks AppendJSONString against a table of inputs and exact outputs, covering plain text, each
 * kind of escape, and valid and broken UTF-8.
 */
#include "pkg/common/log/json_string.h"

#include <gtest/gtest.h>

namespace zembrant::log {
namespace {

TEST(JSONStringTest, EscapesForJSONAndHTML) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"\xc0\xaf overlong", R"("\ufffd\ufffd overlong")"},
      {"\xed\xa0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
      {"real \xef\xbf\xbd kept", "\"real \xef\xbf\xbd kept\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts non-empty to show that the call appends and keeps what was there.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

}  // namespace
}  // namespace zembrant::log
