#pragma once

#include <optional>

#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/compile_error.h"
#include "pkg/common/expression/environment.h"

namespace zembrant::expression {

struct CheckResult {
  TypeRef type;  // of the whole expression; any when its own check failed
  std::optional<CompileError> error;  // the first type error found
};

// Gives every node of the tree its static type and resolves names against
// `shape`. A node whose check fails takes the type any and the check goes
// on, so the caller can test the result kind before the recorded error.
CheckResult Check(Node& root, const Shape& shape);

}  // namespace zembrant::expression
