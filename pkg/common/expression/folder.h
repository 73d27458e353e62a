#pragma once

#include <optional>

#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/compile_error.h"

namespace zembrant::expression {

// Most elements the ranges of two literals of one expression may have, all
// together, to become constants.
inline constexpr int64_t kMaxConstantRange = 1000000;

// Computes the constant parts of a checked tree in place: integer
// arithmetic on literals, joined string literals, literal powers and
// negations, arrays of only integer or only string literals; then turns
// `x in a..b` into a bounds test and literal ranges into constant arrays.
// Fails only with "integer divide by zero".
std::optional<CompileError> Fold(NodePtr& root);

}  // namespace zembrant::expression
