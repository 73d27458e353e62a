/*
 * Puts the size that an array, map or text reports about itself into an int Value, and leaves
 * `out` untouched for any other kind.
 */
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

}  // namespace zembrant::expression
