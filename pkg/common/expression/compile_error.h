#pragma once

#include <string>
#include <string_view>

#include "pkg/common/expression/token.h"

namespace zembrant::expression {

// The first problem found while compiling, and where it is.
struct CompileError {
  std::string message;
  Position pos;  // unset for errors about the expression as a whole
};

// "message (line:column)" and a snippet of the source line with a marker
// under the column; the message alone when the error has no position.
std::string Render(const CompileError& error, std::string_view source);

}  // namespace zembrant::expression
