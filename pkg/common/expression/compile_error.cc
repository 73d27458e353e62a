/*
 * Turns tokens and compile errors into readable text. Render puts the position after the message
 * and, with sourceLine, cuts out the line concerned and draws a marker below it.
 */
#include "pkg/common/expression/compile_error.h"

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::expression {

std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kEOF: return "EOF";
    case TokenKind::kOperator: return "Operator";
    case TokenKind::kIdentifier: return "Identifier";
    case TokenKind::kNumber: return "Number";
    case TokenKind::kString: return "String";
    case TokenKind::kBracket: return "Bracket";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::string Describe(const Token& token) {
  if (token.kind == TokenKind::kEOF) return "EOF";
  return fmt::format("{}({})", TokenKindName(token.kind), base::Quote(token.text));
}

namespace {

std::string_view sourceLine(std::string_view source, int line) {
  size_t start = 0;
  for (int l = 1; l < line; ++l) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  return source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string Render(const CompileError& error, std::string_view source) {
  if (!error.pos.IsSet()) return error.message;
  std::string_view line = sourceLine(source, error.pos.line);
  std::string shown;
  shown.reserve(line.size());
  // A tab becomes one space, so each one-byte character takes one place above the marker.
  for (char c : line) shown.push_back(c == '\t' ? ' ' : c);

  // The marker only lines up while every character up to and including the
  // column takes one byte.
  bool narrow = true;
  size_t off = 0;
  for (int col = 0; col <= error.pos.column && off < line.size(); ++col) {
    base::DecodedRune r = base::DecodeRune(line.substr(off));
    if (r.width > 1) {
      narrow = false;
      break;
    }
    off += r.width;
  }
  // The column is stored from 0 and shown from 1: stored column 3 prints as 4, and its marker is
  // "...^".
  std::string text = fmt::format("{} ({}:{})\n | {}", error.message, error.pos.line,
                                 error.pos.column + 1, shown);
  if (narrow) {
    text += "\n | ";
    text.append(static_cast<size_t>(error.pos.column), '.');
    text += '^';
  }
  return text;
}

}  // namespace zembrant::expression
