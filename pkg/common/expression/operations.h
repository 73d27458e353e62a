#pragma once

#include <cstdint>

#include "pkg/common/expression/operators.h"
#include "pkg/common/expression/value.h"

namespace zembrant::expression {

// What the operators compute. Constant folding and evaluation both call
// these, so an expression gives the same value whether it is computed at
// compile time or during a run. Equality (`==`, `in`) is Equal in value.h.

// Why an operator gave no value.
enum class Fault : uint8_t {
  kNone,
  kMismatch,      // an operand of a kind the operator does not take
  kDivideByZero,  // integer `/` or `%` by zero
};

// `not` of a bool; `-` and `+` of a number. Negation wraps, so -INT64_MIN
// is INT64_MIN.
Fault ApplyUnary(Op op, const Value& operand, Value& out);

// Whether `op` is one of `+`, `-`, `*`, `/`, `%` and `**`.
constexpr bool IsArithmetic(Op op) {
  return op == Op::kAdd || op == Op::kSub || op == Op::kMul || op == Op::kDiv || op == Op::kMod || op == Op::kPow;
}

// An arithmetic operator on two numbers, or `+` on two texts (joined).
// Two integers give an integer that wraps on overflow, with division
// truncated toward zero, INT64_MIN / -1 being INT64_MIN and any % -1 being
// 0; a float on either side gives a float; `%` takes integers only; `**`
// gives a float always.
Fault ApplyArithmetic(Op op, const Value& left, const Value& right, Value& out);

// How two numbers (exactly, across int and float) or two texts (by bytes)
// are ordered. kUnordered: one side is NaN; kMismatch: other kinds.
enum class Order : uint8_t { kLess, kEqual, kGreater, kUnordered, kMismatch };
Order Compare(const Value& left, const Value& right);

// Whether `<`, `>`, `<=` or `>=` holds for an order; never for kUnordered.
bool Holds(Op op, Order order);

// How many integers from..to holds: none when `to` is smaller. In 128 bits,
// as the bounds may lie far apart.
__int128 RangeLength(int64_t from, int64_t to);

// The array from..to; the caller has bounded its length.
Value MakeRange(int64_t from, int64_t to);

}  // namespace zembrant::expression
