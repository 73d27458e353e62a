/*
 * Pins the parser's trees and error texts by comparing strings. parse turns a source into either
 * the dump of its tree or a rendered error, so both outcomes fit the same kind of table. The
 * nesting test calls ParseSource directly and compares just the message, because its sources run
 * to hundreds of thousands of characters.
 */
#include "pkg/common/expression/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace zembrant::expression {
namespace {

// Parses through the lexer as well, so the tables also depend on how text is split into tokens. On
// success, `**tree` unwraps first the expected and then the node pointer.
std::string parse(std::string_view source) {
  auto tree = ParseSource(source);
  if (!tree) return "error: " + Render(tree.error(), source);
  return Dump(**tree);
}

// tree holds the expected dump, or for a failing source "error: " followed by the message, its
// position and the snippet.
struct ParseCase {
  const char* source;
  const char* tree;
};

// In the dumps each node is written operator first. `_` marks an omitted part, a trailing `f` a
// float, and `x?` a name followed by `?.`. A closure appears in braces.
TEST(ParserTest, PrecedenceAndAssociativity) {
  // `a < b + c * d ** e` climbs through levels 20, 30, 60 and 70, so each right side swallows the
  // rest. `1 + 2..3 + 4` shows that `..` (25) binds looser than `+` (30), and `x in 1..3` that it
  // binds tighter than `in` (20). The long `f(...)` row has a conditional in each bracketed place,
  // where reading starts again at level 0.
  const ParseCase cases[] = {
      {"a or b and c", "(or a (and b c))"},
      {"a || b && c", "(or a (and b c))"},
      {"a and b or c", "(or (and a b) c)"},
      {"a == b == c", "(== (== a b) c)"},
      {"a < b + c * d ** e", "(< a (+ b (* c (** d e))))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c % d", "(% (* (/ a b) c) d)"},
      {"2 ** 3 ** 2", "(** 2 (** 3 2))"},
      {"1 + 2..3 + 4", "(.. (+ 1 2) (+ 3 4))"},
      {"a..b == c", "(== (.. a b) c)"},
      {"x in 1..3", "(in x (.. 1 3))"},
      {"x not in y and z", "(and (not in x y) z)"},
      {"a matches b or c contains d", "(or (matches a b) (contains c d))"},
      {"a startsWith b endsWith c", "(endsWith (startsWith a b) c)"},
      // Unary operators bind at their own levels.
      {"not a == b", "(== (not a) b)"},
      {"not a * b", "(not (* a b))"},
      {"! a and b", "(and (not a) b)"},
      {"-a ** 2", "(** (- a) 2)"},
      {"- - 1", "(- (- 1))"},
      {"-a.b[0]", "(- (index (. a b) 0))"},
      {"not (a == b)", "(not (== a b))"},
      // Conditionals only at the outermost level, nesting to the right.
      {"a ? b : c ? d : e", "(? a b (? c d e))"},
      {"a or b ? c : d", "(? (or a b) c d)"},
      {"a ? b ? c : d : e", "(? a (? b c d) e)"},
      {"a ?: b", "(? a _ b)"},
      {"a ? : b", "(? a _ b)"},
      {"f(a ? b : c, [x ? 1 : 2], {k: y ?: z})[i ? 0 : 1]",
       "(index (call f (? a b c) (array (? x 1 2)) (map \"k\" (? y _ z))) (? i 0 1))"},
      // Primaries and postfix operations.
      {"Labels.env == \"prod\"", "(== (. Labels env) \"prod\")"},
      {"Labels[\"env\"] == \"prod\"", "(== (index Labels \"env\") \"prod\")"},
      {"x.in.and", "(. (. x in) and)"},
      {"x?.y.z", "(. (?. x? y) z)"},
      {"x.m(1, 2)?.n()", "(?.call (.call x m 1 2) n)"},
      {"a[1:2] a", "error: unexpected token Identifier(\"a\") (1:8)\n | a[1:2] a\n | .......^"},
      {"a[1:]", "(slice a 1 _)"},
      {"a[:2]", "(slice a _ 2)"},
      {"a[:]", "(slice a _ _)"},
      {"[1, 'a', [], [2,],]", "(array 1 \"a\" (array) (array 2))"},
      {"{a: 1, 'b': 2, 3: 4, 1_0: 5, (x): 6,}", "(map \"a\" 1 \"b\" 2 \"3\" 4 \"1_0\" 5 x 6)"},
      {"{}", "(map)"},
      {"[1][0]", "(index (array 1) 0)"},
      {"(a)(1)", "error: unexpected token Bracket(\"(\") (1:4)\n | (a)(1)\n | ...^"},
      {"true false nil", "error: unexpected token Identifier(\"false\") (1:6)\n | true false nil\n | .....^"},
      {"1.5 + 0x1F + 017 + 1_000 + 1e3", "(+ (+ (+ (+ 1.5f 31) 17) 1000) 1000f)"},
      {"GetAddress(true)", "(call GetAddress true)"},
      {"len", "len"},
      {"len(x) + count(1..3, {# > 1})", "(+ (len x) (count (.. 1 3) {(> # 1)}))"},
      {"all(xs, {.a > 1 and any(#.b, {# == .c})})", "(all xs {(and (> (. # a) 1) (any (. # b) {(== # (. # c))}))})"},
      {"map(xs, {#})[0]", "(index (map xs {#}) 0)"},
      {"filter(xs, {true}).y", "(. (filter xs {true}) y)"},
      {"a\n  or\n  b", "(or a b)"},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed source tells which row
  // failed.
  for (const ParseCase& c : cases) EXPECT_EQ(parse(c.source), c.tree) << c.source;
}

// Positions are line and column counted from 1. The caret line has one dot for each column before
// the error, so (1:8) gives seven dots. For an error at the end of input, the column is one past
// the last character, as in `Name ==`.
TEST(ParserTest, SyntaxErrorTable) {
  // Some rows depend on the lexer. `x.1` is read as `x` and the number `.1`, so the error is an
  // unexpected token and not "expected name". With a tab inside, `not in` is not joined into one
  // operator; `not` alone is no binary operator, so the expression ends before it. The tab is
  // shown as a space in the snippet. Bad patterns are reported at column 14, where the pattern
  // starts, and not at `matches`.
  const ParseCase cases[] = {
      {"Name = \"web\"", "error: unexpected token Operator(\"=\") (1:6)\n | Name = \"web\"\n | .....^"},
      {"Name ==", "error: unexpected token EOF (1:8)\n | Name ==\n | .......^"},
      {"", "error: unexpected token EOF (1:1)\n | \n | ^"},
      {"x not\tin y", "error: unexpected token Operator(\"not\") (1:3)\n | x not in y\n | ..^"},
      {"a b", "error: unexpected token Identifier(\"b\") (1:3)\n | a b\n | ..^"},
      {"(a", "error: unexpected token EOF (1:3)\n | (a\n | ..^"},
      {"a & b", "error: unexpected token Operator(\"&\") (1:3)\n | a & b\n | ..^"},
      {"\"a\".b", "error: unexpected token Operator(\".\") (1:4)\n | \"a\".b\n | ...^"},
      {"1[0]", "error: unexpected token Bracket(\"[\") (1:2)\n | 1[0]\n | .^"},
      {"0b101", "error: invalid integer literal: parsing \"0b101\": invalid syntax (1:1)\n | 0b101\n | ^"},
      {"0o17", "error: invalid integer literal: parsing \"0o17\": invalid syntax (1:1)\n | 0o17\n | ^"},
      {"9223372036854775808", "error: invalid integer literal: parsing \"9223372036854775808\": value out of range (1:1)\n | 9223372036854775808\n | ^"},
      {"0x8000000000000000", "error: invalid hex literal: parsing \"0x8000000000000000\": value out of range (1:1)\n | 0x8000000000000000\n | ^"},
      {"0x", "error: invalid hex literal: parsing \"0x\": invalid syntax (1:1)\n | 0x\n | ^"},
      {"0x1.5", "error: invalid hex literal: parsing \"0x1.5\": invalid syntax (1:1)\n | 0x1.5\n | ^"},
      {"1e400", "error: invalid float literal: parsing \"1e400\": value out of range (1:1)\n | 1e400\n | ^"},
      {"1e", "error: invalid float literal: parsing \"1e\": invalid syntax (1:1)\n | 1e\n | ^"},
      {"Name matches \"[\"", "error: missing ]: [ (1:14)\n | Name matches \"[\"\n | .............^"},
      {"Name matches \"a(\"", "error: missing ): a( (1:14)\n | Name matches \"a(\"\n | .............^"},
      {"all(list, # > 1)", "error: unexpected token Operator(\"#\") (1:11)\n | all(list, # > 1)\n | ..........^"},
      {"len(a, b)", "error: unexpected token Operator(\",\") (1:6)\n | len(a, b)\n | .....^"},
      {"count(a)", "error: unexpected token Bracket(\")\") (1:8)\n | count(a)\n | .......^"},
      {"# > 1", "error: cannot use pointer accessor outside closure (1:1)\n | # > 1\n | ^"},
      {".a > 1", "error: cannot use pointer accessor outside closure (1:1)\n | .a > 1\n | ^"},
      {"x.", "error: unexpected end of expression (1:3)\n | x.\n | ..^"},
      {"x?.", "error: unexpected end of expression (1:4)\n | x?.\n | ...^"},
      {"x.1", "error: unexpected token Number(\".1\") (1:2)\n | x.1\n | .^"},
      {"x.'a'", "error: expected name (1:3)\n | x.'a'\n | ..^"},
      {"x.(y)", "error: expected name (1:3)\n | x.(y)\n | ..^"},
      {"x.==", "error: expected name (1:3)\n | x.==\n | ..^"},
      {"{[1]: 2}", "error: a map key must be a quoted string, a number, a identifier, or an expression "
                   "enclosed in parentheses (unexpected token Bracket(\"[\")) (1:2)\n | {[1]: 2}\n | .^"},
      {"{a 1}", "error: unexpected token Number(\"1\") (1:4)\n | {a 1}\n | ...^"},
      {"[1 2]", "error: unexpected token Number(\"2\") (1:4)\n | [1 2]\n | ...^"},
      {"a ? b", "error: unexpected token EOF (1:6)\n | a ? b\n | .....^"},
      {"f(a,)", "error: unexpected token Bracket(\")\") (1:5)\n | f(a,)\n | ....^"},
      {"Name ==\n  \"x\" +", "error: unexpected token EOF (2:8)\n |   \"x\" +\n | .......^"},
      {"a ==\n\t😀 b", "error: unrecognized character: U+1F600 '😀' (2:2)\n |  😀 b"},
      {"a ==\n b c", "error: unexpected token Identifier(\"c\") (2:4)\n |  b c\n | ...^"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse(c.source), c.tree) << c.source;
}

// Covers both depth checks: the count of open primaries in the first loop, and the depth of the
// finished tree in the chain after it.
TEST(ParserTest, DeepNestingIsAnErrorNotACrash) {
  // The number is kMaxDepth written out, so changing that constant means changing this text.
  const std::string message = "expression is nested too deeply (more than 1000 levels)";
  // Each source opens a new primary inside the previous one, through a group, a unary operator or
  // an array. The 1001st fails long before the closing half or the final literal is read. In the
  // last row the first `+` is binary and the others are unary.
  for (const std::string& source : {
           std::string(100000, '(') + "1" + std::string(100000, ')'),
           std::string(100000, '-') + "1",
           std::string(100000, '!') + "true",
           [] {
             std::string s;
             // The space is needed, because letters run together would form one long identifier.
             for (int i = 0; i < 100000; ++i) s += "not ";
             return s + "true";
           }(),
           std::string(100000, '[') + std::string(100000, ']'),
           "1" + std::string(200000, '+') + "1",
       }) {
    auto tree = ParseSource(source);
    // ASSERT leaves the test here on failure, since reading error() of a result that holds a value
    // is undefined.
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message, message);
  }
  // No primaries nest here: each `1` is finished before the next `+` is read. It is the tree that
  // grows by one level per `+`, so the refusal comes from finish.
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i) chain += "+1";
  auto tree = ParseSource(chain);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, message);

  // The 900 groups and the literal make 901 open primaries, which is within 1000. Groups add no
  // nodes, so the tree is a single literal.
  std::string ok = std::string(900, '(') + "1" + std::string(900, ')');
  EXPECT_TRUE(ParseSource(ok).has_value());
}

}  // namespace
}  // namespace zembrant::expression
