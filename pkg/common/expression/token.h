#pragma once

#include <string>
#include <string_view>

namespace zembrant::expression {

// A place in the source: line from 1, column from 0, both in characters.
// {0, 0} means "no position".
struct Position {
  int line = 0;
  int column = 0;
  bool IsSet() const { return line != 0 || column != 0; }
};

enum class TokenKind { kEOF, kOperator, kIdentifier, kNumber, kString, kBracket };

// The kind's name as messages show it: "EOF", "Operator", ...
std::string_view TokenKindName(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kEOF;
  // Operators, names and numbers as written; strings decoded; empty for EOF.
  std::string text;
  Position pos;

  bool Is(TokenKind k, std::string_view t) const { return kind == k && text == t; }
};

// `Operator("==")`, `String("a\n")`, or `EOF`.
std::string Describe(const Token& token);

}  // namespace zembrant::expression
