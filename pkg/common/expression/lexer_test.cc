/*
 * Checks the tokenizer with two tables of source text and expected outcome, one for tokens and one
 * for errors. A shared helper turns a whole run into one string, so a single comparison covers
 * kinds, texts, positions and messages. Token rows count columns from 0, while rendered errors
 * show the same places counted from 1, which is easy to mix up when adding a row.
 */
#include "pkg/common/expression/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrant::expression {
namespace {

// Tokens as `Kind("text")@line:column`, joined by blanks.
std::string lex(std::string_view source) {
  auto tokens = Tokenize(source);
  // The source goes along because the rendered error quotes the line it points at.
  if (!tokens) return "error: " + Render(tokens.error(), source);
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += Describe(t) + "@" + std::to_string(t.pos.line) + ":" + std::to_string(t.pos.column);
  }
  return out;
}

// In the error table the second field holds the rendered error. A source ends at its first NUL
// byte, as it is passed on as a C string, so these tables cannot test one inside the text.
struct LexCase {
  const char* source;
  const char* tokens;
};

TEST(LexerTest, TokenTable) {
  const LexCase cases[] = {
      {"", "EOF@1:0"},
      {"a == b", R"(Identifier("a")@1:0 Operator("==")@1:2 Identifier("b")@1:5 EOF@1:6)"},
      // Operator words, and names that only start like them.
      {"in or and matches contains startsWith endsWith not",
       R"(Operator("in")@1:0 Operator("or")@1:3 Operator("and")@1:6 Operator("matches")@1:10 )"
       R"(Operator("contains")@1:18 Operator("startsWith")@1:27 Operator("endsWith")@1:38 )"
       R"(Operator("not")@1:47 EOF@1:50)"},
      {"index order True nil", R"(Identifier("index")@1:0 Identifier("order")@1:6 Identifier("True")@1:12 Identifier("nil")@1:17 EOF@1:20)"},
      // `not in` is one operator only with blanks between and a blank or the end after.
      {"x not in y", R"(Identifier("x")@1:0 Operator("not in")@1:2 Identifier("y")@1:9 EOF@1:10)"},
      {"x not   in", R"(Identifier("x")@1:0 Operator("not in")@1:2 EOF@1:10)"},
      {"x not\tin y", R"(Identifier("x")@1:0 Operator("not")@1:2 Operator("in")@1:6 Identifier("y")@1:9 EOF@1:10)"},
      {"not inside", R"(Operator("not")@1:0 Identifier("inside")@1:4 EOF@1:10)"},
      {"not in[1]", R"(Operator("not")@1:0 Operator("in")@1:4 Bracket("[")@1:6 Number("1")@1:7 Bracket("]")@1:8 EOF@1:9)"},
      // Unicode names and spaces; columns count characters.
      {"é_1$ ü", R"(Identifier("é_1$")@1:0 Identifier("ü")@1:5 EOF@1:6)"},
      {"a\u00a0b\u2003c", R"(Identifier("a")@1:0 Identifier("b")@1:2 Identifier("c")@1:4 EOF@1:5)"},
      {"a\n  b", R"(Identifier("a")@1:0 Identifier("b")@2:2 EOF@2:3)"},
      {"x١", R"(Identifier("x١")@1:0 EOF@1:2)"},
      // Numbers as written.
      {"1..3", R"(Number("1")@1:0 Operator("..")@1:1 Number("3")@1:3 EOF@1:4)"},
      {"1.5 .5 1e3 2.5E-3 1_000 0x1F 0b101 0o17 017",
       R"(Number("1.5")@1:0 Number(".5")@1:4 Number("1e3")@1:7 Number("2.5E-3")@1:11 Number("1_000")@1:18 )"
       R"(Number("0x1F")@1:24 Number("0b101")@1:29 Number("0o17")@1:35 Number("017")@1:40 EOF@1:43)"},
      // Strings carry their decoded value.
      {R"("it's" 'say "hi"' 'it\'s')", R"(String("it's")@1:0 String("say \"hi\"")@1:7 String("it's")@1:18 EOF@1:25)"},
      {R"("\\\a\b\f\n\r\t\v\"")", R"(String("\\\a\b\f\n\r\t\v\"")@1:0 EOF@1:20)"},
      {R"("\101\x42\u00e9\U0001F600")", R"(String("ABé😀")@1:0 EOF@1:26)"},
      {R"("\377")", R"(String("\xff")@1:0 EOF@1:6)"},
      // Punctuation, longest match first.
      {"# , ? : % + - / . .. ?. ( ) [ ] { }",
       R"t(Operator("#")@1:0 Operator(",")@1:2 Operator("?")@1:4 Operator(":")@1:6 Operator("%")@1:8 )t"
       R"t(Operator("+")@1:10 Operator("-")@1:12 Operator("/")@1:14 Operator(".")@1:16 Operator("..")@1:18 )t"
       R"t(Operator("?.")@1:21 Bracket("(")@1:24 Bracket(")")@1:26 Bracket("[")@1:28 Bracket("]")@1:30 )t"
       R"t(Bracket("{")@1:32 Bracket("}")@1:34 EOF@1:35)t"},
      {"&& || != == ** <= >= < > ! & | = !* <&",
       R"(Operator("&&")@1:0 Operator("||")@1:3 Operator("!=")@1:6 Operator("==")@1:9 Operator("**")@1:12 )"
       R"(Operator("<=")@1:15 Operator(">=")@1:18 Operator("<")@1:21 Operator(">")@1:23 Operator("!")@1:25 )"
       R"(Operator("&")@1:27 Operator("|")@1:29 Operator("=")@1:31 Operator("!*")@1:33 Operator("<&")@1:36 EOF@1:38)"},
      {"a?.b...c", R"(Identifier("a")@1:0 Operator("?.")@1:1 Identifier("b")@1:3 Operator("..")@1:4 Operator(".")@1:6 Identifier("c")@1:7 EOF@1:8)"},
  };
  // EXPECT_EQ lets the later rows run after a failure, and the source printed with it tells which
  // row failed.
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.source), c.tokens) << c.source;
}

TEST(LexerTest, ErrorTable) {
  const LexCase cases[] = {
      {"a ~ b", "error: unrecognized character: U+007E '~' (1:3)\n | a ~ b\n | ..^"},
      {"12ab", "error: bad number syntax: \"12a\" (1:1)\n | 12ab\n | ^"},
      {"0x1G", "error: bad number syntax: \"0x1G\" (1:1)\n | 0x1G\n | ^"},
      {"1.5_x", "error: bad number syntax: \"1.5_x\" (1:1)\n | 1.5_x\n | ^"},
      {"\"abc", "error: literal not terminated (1:1)\n | \"abc\n | ^"},
      {"'a\nb'", "error: literal not terminated (1:1)\n | 'a\n | ^"},
      {R"(x == "it\'s")", "error: invalid char escape (1:9)\n | x == \"it\\'s\"\n | ........^"},
      {R"("\q")", "error: invalid char escape (1:2)\n | \"\\q\"\n | .^"},
      {R"("\x4")", "error: invalid char escape (1:2)\n | \"\\x4\"\n | .^"},
      {R"("\12")", "error: invalid char escape (1:2)\n | \"\\12\"\n | .^"},
      {R"("\400")", "error: unable to unescape string (1:1)\n | \"\\400\"\n | ^"},
      {R"("\uD800")", "error: unable to unescape string (1:1)\n | \"\\uD800\"\n | ^"},
      {R"("\U00110000")", "error: unable to unescape string (1:1)\n | \"\\U00110000\"\n | ^"},
      // Tabs show as blanks; a wide character before the column drops the marker line.
      {"\ta ~", "error: unrecognized character: U+007E '~' (1:4)\n |  a ~\n | ...^"},
      {"é ~", "error: unrecognized character: U+007E '~' (1:3)\n | é ~"},
      {"a ☃", "error: unrecognized character: U+2603 '☃' (1:3)\n | a ☃"},
      {"a\nb ~\nc", "error: unrecognized character: U+007E '~' (2:3)\n | b ~\n | ..^"},
      {"a \x01", "error: unrecognized character: U+0001 (1:3)\n | a \x01\n | ..^"},
  };
  // The wording and layout produced by Render are compared too, so a change there fails these rows
  // even when the tokenizer stays the same.
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.source), c.tokens) << c.source;
}

}  // namespace
}  // namespace zembrant::expression
