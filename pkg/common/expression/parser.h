#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/compile_error.h"
#include "pkg/common/expression/token.h"

namespace zembrant::expression {

// Deepest nesting of the syntax tree (and of the parser's own recursion)
// accepted, so that no later pass can run out of stack.
inline constexpr int kMaxDepth = 1000;

// One syntax tree from the tokens of a whole expression, or the first
// syntax error. Literal `matches` patterns are compiled here.
std::expected<NodePtr, CompileError> Parse(const std::vector<Token>& tokens);

// Tokenize and Parse.
std::expected<NodePtr, CompileError> ParseSource(std::string_view source);

}  // namespace zembrant::expression
