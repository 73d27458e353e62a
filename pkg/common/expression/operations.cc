/*
 * Computes what operators give, choosing the calculation by the kinds of the operands. The unary
 * and arithmetic functions write `out` only when they return kNone, so a caller must look at the
 * fault before the value. Ordering takes two steps: Compare sorts two operands into an Order, and
 * Holds turns that into the answer for one operator. For ranges, RangeLength lets a caller check
 * the size before MakeRange allocates it. No state is kept between calls.
 */
#include "pkg/common/expression/operations.h"

#include <cmath>
#include <string>

namespace zembrant::expression {

namespace {

// Two's-complement integer arithmetic without undefined behaviour: the
// operands are computed on as unsigned and the result read back.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

// Values that are neither less nor greater count as equal, which would include NaN, so NaN must be
// sorted out before the call.
template <class T>
Order orderOf(T a, T b) {
  return a < b ? Order::kLess : a > b ? Order::kGreater : Order::kEqual;
}

// Sum, difference and product have the same low 64 bits for signed and unsigned operands:
// INT64_MAX * 2 gives 2^64 - 2, read back as -2. Division lacks this property and so works on the
// signed l and r.
Fault integerArithmetic(Op op, int64_t l, int64_t r, Value& out) {
  uint64_t a = static_cast<uint64_t>(l), b = static_cast<uint64_t>(r);
  switch (op) {
    case Op::kAdd: out = Value::Int(wrap(a + b)); return Fault::kNone;
    case Op::kSub: out = Value::Int(wrap(a - b)); return Fault::kNone;
    case Op::kMul: out = Value::Int(wrap(a * b)); return Fault::kNone;
    case Op::kDiv:
    case Op::kMod:
      if (r == 0) return Fault::kDivideByZero;
      // INT64_MIN / -1 overflows the hardware division: negate instead.
      if (r == -1) {
        out = Value::Int(op == Op::kDiv ? wrap(0 - a) : 0);
      } else {
        out = Value::Int(op == Op::kDiv ? l / r : l % r);
      }
      return Fault::kNone;
    default:
      return Fault::kMismatch;
  }
}

}  // namespace

Fault ApplyUnary(Op op, const Value& operand, Value& out) {
  switch (op) {
    case Op::kNot:
      if (operand.kind() != Kind::kBool) break;
      out = Value::Bool(!operand.AsBool());
      return Fault::kNone;
    case Op::kNegate:
      // A plain minus would overflow on INT64_MIN; as unsigned, 0 - 2^63 is 2^63 again and reads
      // back as INT64_MIN.
      if (operand.kind() == Kind::kInt) out = Value::Int(wrap(0 - static_cast<uint64_t>(operand.AsInt())));
      else if (operand.kind() == Kind::kFloat) out = Value::Float(-operand.AsFloat());
      else break;
      return Fault::kNone;
    case Op::kPlus:
      if (!operand.IsNumber()) break;
      out = operand;
      return Fault::kNone;
    default:
      break;
  }
  return Fault::kMismatch;
}

Fault ApplyArithmetic(Op op, const Value& left, const Value& right, Value& out) {
  // `+` with text on one side only falls through to the number test and is a mismatch.
  if (op == Op::kAdd && left.kind() == Kind::kString && right.kind() == Kind::kString) {
    std::string s;
    s.reserve(left.AsString().size() + right.AsString().size());
    s.append(left.AsString()).append(right.AsString());
    out = Value::String(std::move(s));
    return Fault::kNone;
  }
  if (!left.IsNumber() || !right.IsNumber()) return Fault::kMismatch;
  // This has to stand before the integer branch, as integerArithmetic has no case for `**` and two
  // integers must give a float here: 2 ** -1 is 0.5.
  if (op == Op::kPow) {
    out = Value::Float(std::pow(left.AsNumber(), right.AsNumber()));
    return Fault::kNone;
  }
  if (left.kind() == Kind::kInt && right.kind() == Kind::kInt) {
    return integerArithmetic(op, left.AsInt(), right.AsInt(), out);
  }
  // At least one side is a float here. An integer beyond 2^53 may be rounded on conversion, and
  // dividing by zero gives an infinity or NaN instead of a fault.
  double a = left.AsNumber(), b = right.AsNumber();
  switch (op) {
    case Op::kAdd: out = Value::Float(a + b); return Fault::kNone;
    case Op::kSub: out = Value::Float(a - b); return Fault::kNone;
    case Op::kMul: out = Value::Float(a * b); return Fault::kNone;
    case Op::kDiv: out = Value::Float(a / b); return Fault::kNone;
    default: return Fault::kMismatch;  // `%` of a float
  }
}

Order Compare(const Value& left, const Value& right) {
  Kind l = left.kind(), r = right.kind();
  if (l == Kind::kInt && r == Kind::kInt) return orderOf(left.AsInt(), right.AsInt());
  if (l == Kind::kFloat && r == Kind::kFloat) {
    if (std::isnan(left.AsFloat()) || std::isnan(right.AsFloat())) return Order::kUnordered;
    return orderOf(left.AsFloat(), right.AsFloat());
  }
  if (l == Kind::kString && r == Kind::kString) return orderOf(left.AsString().compare(right.AsString()), 0);
  bool unordered = false;
  int c;
  // CompareIntFloat takes the integer first, so a float on the left is compared with the sides
  // swapped and the sign of the result reversed. When it sets unordered, c is ignored.
  if (l == Kind::kInt && r == Kind::kFloat) c = CompareIntFloat(left.AsInt(), right.AsFloat(), unordered);
  else if (l == Kind::kFloat && r == Kind::kInt) c = -CompareIntFloat(right.AsInt(), left.AsFloat(), unordered);
  else return Order::kMismatch;
  return unordered ? Order::kUnordered : orderOf(c, 0);
}

// kMismatch gives false too, so a caller that wants an error for it must test the order itself.
// With NaN both `<` and `>=` are false, so neither can stand in for the negation of the other.
bool Holds(Op op, Order order) {
  switch (op) {
    case Op::kLess: return order == Order::kLess;
    case Op::kGreater: return order == Order::kGreater;
    case Op::kLessEqual: return order == Order::kLess || order == Order::kEqual;
    case Op::kGreaterEqual: return order == Order::kGreater || order == Order::kEqual;
    default: return false;
  }
}

__int128 RangeLength(int64_t from, int64_t to) { return to < from ? 0 : static_cast<__int128>(to) - from + 1; }

Value MakeRange(int64_t from, int64_t to) {
  auto count = static_cast<int64_t>(RangeLength(from, to));
  Array values;
  values.reserve(static_cast<size_t>(count));
  // Counting elements keeps the loop finite when `to` is INT64_MAX, where stepping the value
  // itself past the end would overflow. A count of 0 gives an empty array.
  for (int64_t i = 0; i < count; ++i) values.push_back(Value::Int(from + i));
  return Value::MakeArray(std::move(values));
}

}  // namespace zembrant::expression
