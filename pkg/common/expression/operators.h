#pragma once

#include <cstdint>
#include <string_view>

namespace zembrant::expression {

enum class Op : uint8_t {
  kOr, kAnd,
  kEqual, kNotEqual, kLess, kGreater, kLessEqual, kGreaterEqual,
  kIn, kNotIn, kMatches, kContains, kStartsWith, kEndsWith,
  kRange, kAdd, kSub, kMul, kDiv, kMod, kPow,
  kNot, kNegate, kPlus,
};

// One binary operator spelling with its binding level (higher binds tighter).
struct BinaryOperator {
  std::string_view text;
  Op op;
  int level;
  bool right_associative;
};

struct UnaryOperator {
  std::string_view text;
  Op op;
  int level;  // the level its operand is parsed at
};

// Null when `text` is no binary (or unary) operator.
const BinaryOperator* FindBinaryOperator(std::string_view text);
const UnaryOperator* FindUnaryOperator(std::string_view text);

// The word form used in dumps: "or" for both `or` and `||`.
std::string_view OpName(Op op);

}  // namespace zembrant::expression
