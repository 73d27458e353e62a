#pragma once

#include <cstdint>

#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/value.h"

namespace zembrant::expression {

// len(x): the number of elements of an array, entries of a map or bytes of
// a text. False for a value of any other kind.
bool Length(const Value& x, Value& out);

// What all, none, any, one, filter, map and count make of their closure's
// results. The evaluator walks the array from its first element, runs the
// closure on each element (under its step and memory budgets) and hands
// each result in; the collector says when the walk may stop and gives the
// builtin's value at the end. Inline, as it runs once per element.
class BuiltinCollector {
 public:
  explicit BuiltinCollector(Builtin builtin) : builtin_(builtin) {}

  // map takes the closure's values (TakeValue); the others its bools (Take).
  bool TakesValues() const { return builtin_ == Builtin::kMap; }

  // The closure gave `result` for `element`. True once the value of the
  // builtin is known, so that the rest of the array is not visited.
  bool Take(const Value& element, bool result) {
    switch (builtin_) {
      case Builtin::kAll: stopped_ = !result; break;
      case Builtin::kNone:
      case Builtin::kAny: stopped_ = result; break;
      case Builtin::kFilter:
        if (result) kept_.push_back(element);
        break;
      default:
        if (result) ++hits_;
        break;
    }
    return stopped_;
  }
  void TakeValue(Value result) { kept_.push_back(std::move(result)); }

  // The elements of the array that filter and map make, which count
  // against the run's memory budget; -1 for the other builtins.
  int64_t Made() const {
    return builtin_ == Builtin::kFilter || builtin_ == Builtin::kMap ? static_cast<int64_t>(kept_.size()) : -1;
  }

  // The value of the builtin once the walk has ended, at the end of the
  // array or where Take returned true. Always inline: out of line, it
  // made any() over two elements about 1% slower.
  [[gnu::always_inline]] void Finish(Value& out) {
    switch (builtin_) {
      case Builtin::kAll:
      case Builtin::kNone: out = Value::Bool(!stopped_); break;
      case Builtin::kAny: out = Value::Bool(stopped_); break;
      case Builtin::kOne: out = Value::Bool(hits_ == 1); break;
      case Builtin::kCount: out = Value::Int(hits_); break;
      default: out = Value::MakeArray(std::move(kept_)); break;
    }
  }

 private:
  Builtin builtin_;
  bool stopped_ = false;
  int64_t hits_ = 0;
  Array kept_;
};

}  // namespace zembrant::expression
