#include "pkg/common/expression/operations.h"

#include <cmath>
#include <string>

namespace zembrant::expression {

namespace {

// Two's-complement integer arithmetic without undefined behaviour: the
// operands are computed on as unsigned and the result read back.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

bool isNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kFloat; }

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

Fault ApplyUnary(Op op, const Value& v, Value& out) {
  switch (op) {
    case Op::kNot:
      if (v.kind() != Kind::kBool) break;
      out = Value::Bool(!v.AsBool());
      return Fault::kNone;
    case Op::kNegate:
      if (v.kind() == Kind::kInt) out = Value::Int(wrap(0 - static_cast<uint64_t>(v.AsInt())));
      else if (v.kind() == Kind::kFloat) out = Value::Float(-v.AsFloat());
      else break;
      return Fault::kNone;
    case Op::kPlus:
      if (!isNumber(v)) break;
      out = v;
      return Fault::kNone;
    default:
      break;
  }
  return Fault::kMismatch;
}

bool IsArithmetic(Op op) {
  switch (op) {
    case Op::kAdd: case Op::kSub: case Op::kMul: case Op::kDiv: case Op::kMod: case Op::kPow:
      return true;
    default:
      return false;
  }
}

Fault ApplyArithmetic(Op op, const Value& l, const Value& r, Value& out) {
  if (op == Op::kAdd && l.kind() == Kind::kString && r.kind() == Kind::kString) {
    std::string s;
    s.reserve(l.AsString().size() + r.AsString().size());
    s.append(l.AsString()).append(r.AsString());
    out = Value::String(std::move(s));
    return Fault::kNone;
  }
  if (!isNumber(l) || !isNumber(r)) return Fault::kMismatch;
  if (op == Op::kPow) {
    out = Value::Float(std::pow(l.AsNumber(), r.AsNumber()));
    return Fault::kNone;
  }
  if (l.kind() == Kind::kInt && r.kind() == Kind::kInt) return integerArithmetic(op, l.AsInt(), r.AsInt(), out);
  double a = l.AsNumber(), b = r.AsNumber();
  switch (op) {
    case Op::kAdd: out = Value::Float(a + b); return Fault::kNone;
    case Op::kSub: out = Value::Float(a - b); return Fault::kNone;
    case Op::kMul: out = Value::Float(a * b); return Fault::kNone;
    case Op::kDiv: out = Value::Float(a / b); return Fault::kNone;
    default: return Fault::kMismatch;  // `%` of a float
  }
}

Order Compare(const Value& l, const Value& r) {
  auto sign = [](int c) { return c < 0 ? Order::kLess : c > 0 ? Order::kGreater : Order::kEqual; };
  if (l.kind() == Kind::kInt && r.kind() == Kind::kInt) {
    return l.AsInt() < r.AsInt() ? Order::kLess : l.AsInt() > r.AsInt() ? Order::kGreater : Order::kEqual;
  }
  if (l.kind() == Kind::kFloat && r.kind() == Kind::kFloat) {
    double a = l.AsFloat(), b = r.AsFloat();
    if (std::isnan(a) || std::isnan(b)) return Order::kUnordered;
    return a < b ? Order::kLess : a > b ? Order::kGreater : Order::kEqual;
  }
  bool unordered = false;
  int c;
  if (l.kind() == Kind::kInt && r.kind() == Kind::kFloat) {
    c = CompareIntFloat(l.AsInt(), r.AsFloat(), unordered);
  } else if (l.kind() == Kind::kFloat && r.kind() == Kind::kInt) {
    c = -CompareIntFloat(r.AsInt(), l.AsFloat(), unordered);
  } else if (l.kind() == Kind::kString && r.kind() == Kind::kString) {
    c = l.AsString().compare(r.AsString());
  } else {
    return Order::kMismatch;
  }
  return unordered ? Order::kUnordered : sign(c);
}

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
  for (int64_t i = 0; i < count; ++i) values.push_back(Value::Int(from + i));
  return Value::MakeArray(std::move(values));
}

}  // namespace zembrant::expression
