#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "pkg/common/expression/compile_error.h"
#include "pkg/common/expression/token.h"

namespace zembrant::expression {

// Splits `source` into tokens, the last one EOF; or the first lexical error.
std::expected<std::vector<Token>, CompileError> Tokenize(std::string_view source);

// Unicode classes the tokenizer uses; shared with the parser's name checks.
bool IsSpaceRune(char32_t r);
bool IsLetterRune(char32_t r);
bool IsDigitRune(char32_t r);

}  // namespace zembrant::expression
