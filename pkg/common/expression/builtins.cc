#include "pkg/common/expression/builtins.h"

namespace zembrant::expression {

bool Length(const Value& x, Value& out) {
  switch (x.kind()) {
    case Kind::kArray: out = Value::Int(static_cast<int64_t>(x.AsArray().size())); return true;
    case Kind::kMap: out = Value::Int(static_cast<int64_t>(x.AsMap().Size())); return true;
    case Kind::kString: out = Value::Int(static_cast<int64_t>(x.AsString().size())); return true;
    default: return false;
  }
}

int64_t BuiltinCollector::Made() const {
  return builtin_ == Builtin::kFilter || builtin_ == Builtin::kMap ? static_cast<int64_t>(kept_.size()) : -1;
}

Value BuiltinCollector::Finish() {
  switch (builtin_) {
    case Builtin::kAll:
    case Builtin::kNone: return Value::Bool(!stopped_);
    case Builtin::kAny: return Value::Bool(stopped_);
    case Builtin::kOne: return Value::Bool(hits_ == 1);
    case Builtin::kCount: return Value::Int(hits_);
    default: return Value::MakeArray(std::move(kept_));
  }
}

}  // namespace zembrant::expression
