/*
 * Ties each operator spelling to an Op and to the binding level that steers the parser's
 * recursion. Binary and unary spellings sit in separate tables because `-` and `+` occur in both
 * with different levels. Lookups go from text to row by exact match, and OpName goes back from Op
 * to text.
 */
#include "pkg/common/expression/operators.h"

namespace zembrant::expression {

namespace {

// Row order matters to OpName, which returns the first row with a given Op: "or" must stay ahead
// of "||", and "and" ahead of "&&".
constexpr BinaryOperator kBinary[] = {
    {"or", Op::kOr, 10, false},
    {"||", Op::kOr, 10, false},
    {"and", Op::kAnd, 15, false},
    {"&&", Op::kAnd, 15, false},
    {"==", Op::kEqual, 20, false},
    {"!=", Op::kNotEqual, 20, false},
    {"<", Op::kLess, 20, false},
    {">", Op::kGreater, 20, false},
    {"<=", Op::kLessEqual, 20, false},
    {">=", Op::kGreaterEqual, 20, false},
    {"in", Op::kIn, 20, false},
    {"not in", Op::kNotIn, 20, false},
    {"matches", Op::kMatches, 20, false},
    {"contains", Op::kContains, 20, false},
    {"startsWith", Op::kStartsWith, 20, false},
    {"endsWith", Op::kEndsWith, 20, false},
    {"..", Op::kRange, 25, false},
    {"+", Op::kAdd, 30, false},
    {"-", Op::kSub, 30, false},
    {"*", Op::kMul, 60, false},
    {"/", Op::kDiv, 60, false},
    {"%", Op::kMod, 60, false},
    {"**", Op::kPow, 70, true},
};

// At 50, `not` takes in `*` (60) but leaves `==` (20) to the caller.
constexpr UnaryOperator kUnary[] = {
    {"not", Op::kNot, 50},
    {"!", Op::kNot, 50},
    {"-", Op::kNegate, 500},
    {"+", Op::kPlus, 500},
};

}  // namespace

const BinaryOperator* FindBinaryOperator(std::string_view text) {
  for (const BinaryOperator& b : kBinary) {
    if (b.text == text) return &b;
  }
  return nullptr;
}

const UnaryOperator* FindUnaryOperator(std::string_view text) {
  for (const UnaryOperator& u : kUnary) {
    if (u.text == text) return &u;
  }
  return nullptr;
}

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kNot: return "not";
    case Op::kNegate: return "-";
    case Op::kPlus: return "+";
    default: break;
  }
  for (const BinaryOperator& b : kBinary) {
    if (b.op == op) return b.text;
  }
  return "?";
}

}  // namespace zembrant::expression
