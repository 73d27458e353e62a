#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "pkg/common/base/text.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

// The HCL that configuration files use: attributes `key = value` with bare
// or quoted keys; strings with backslash escapes (interpolations are kept as
// written), heredocs, numbers, booleans, null, lists, objects and blocks
// `name "label" ... { ... }`; comments #, // and /* */. Blocks and objects
// become lists of tables: a block written twice adds a second table, while
// an attribute written twice is an error. Expressions are not evaluated: any
// other word in a value is a syntax error.
namespace zembrant::config {

namespace {

enum class Tok { kIdent, kString, kNumber, kPunct, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, decoded string, number, or the punctuation
  int line = 1;
  // True when a line break, even one inside a block comment, precedes the token; body uses it to
  // tell items apart.
  bool newline_before = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  base::Result<Token> Next() {
    Token t;
    bool newline = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        newline = true;
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && peek(1) == '*') {
        // The search starts after the two opening characters, so a slash right after the star does
        // not close the comment. Line breaks inside are counted separately because i_ jumps over
        // them.
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        for (size_t j = i_; j < end; ++j) {
          if (s_[j] == '\n') {
            ++line_;
            newline = true;
          }
        }
        i_ = end + 2;
      } else {
        break;
      }
    }
    t.line = line_;
    t.newline_before = newline;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (isIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && isIdentPart(s_[i_])) ++i_;
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(start, i_ - start));
      return t;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(t);
    if (c == '"') return quoted(t);
    if (c == '<' && peek(1) == '<') return heredoc(t);
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == '=' || c == ':' || c == ',') {
      ++i_;
      t.kind = Tok::kPunct;
      t.text = std::string(1, c);
      return t;
    }
    return fail("unexpected character " + base::QuoteRune(base::DecodeRune(s_.substr(i_)).rune));
  }

  int line() const { return line_; }

 private:
  static bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool isIdentPart(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  std::unexpected<base::Error> fail(const std::string& message) const {
    return base::Fail("line " + std::to_string(line_) + ": " + message);
  }

  // Checks the shape and keeps the text as written; Parser::number converts it later. A dot needs
  // digits on both sides, so "1." fails while "1.5e-3" passes.
  base::Result<Token> number(Token t) {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++n;
      return n;
    };
    if (s_.substr(i_, 2) == "0x") {
      i_ += 2;
      size_t n = 0;
      while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) ++i_, ++n;
      if (n == 0) return fail("bad number");
    } else {
      if (digits() == 0) return fail("bad number");
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (digits() == 0) return fail("bad number");
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (digits() == 0) return fail("bad number");
      }
    }
    // A number must not run into a word or a second dot: 12ab and 1.2.3 fail here instead of
    // becoming two tokens.
    if (i_ < s_.size() && isIdentPart(s_[i_])) return fail("bad number");
    t.kind = Tok::kNumber;
    t.text = std::string(s_.substr(start, i_ - start));
    return t;
  }

  // Expects i_ just past the u or U and appends the code point as UTF-8: 00e9 gives rune 0xE9, two
  // bytes. Surrogates are refused, so a character above 0xFFFF needs the eight-digit form, not a
  // pair of four-digit ones.
  base::Status hexRune(size_t digits, std::string& out) {
    if (i_ + digits > s_.size()) return fail("bad escape");
    uint32_t rune = 0;
    for (size_t k = 0; k < digits; ++k) {
      char h = s_[i_ + k];
      if (!std::isxdigit(static_cast<unsigned char>(h))) return fail("bad escape");
      rune = rune * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return fail("bad escape");
    i_ += digits;
    base::AppendUtf8(out, rune);
    return base::Ok();
  }

  // Decodes escapes while copying, inside an interpolation too; the ${ and } themselves stay in
  // the text. "${f("a")}" is therefore one string, ${f("a")}. A line break before the closing
  // quote is an error, even within an interpolation.
  base::Result<Token> quoted(Token t) {
    ++i_;
    std::string out;
    int braces = 0;  // inside ${ ... } quotes do not end the string
    while (true) {
      if (i_ >= s_.size() || s_[i_] == '\n') return fail("unterminated string");
      char c = s_[i_];
      if (braces == 0 && c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        // After a backslash that ends the text, e is '\0' and lands in the bad escape case, so i_
        // is not used past the end.
        char e = peek(1);
        i_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'u': {
            auto status = hexRune(4, out);
            if (!status) return base::Fail(status.error());
            break;
          }
          case 'U': {
            auto status = hexRune(8, out);
            if (!status) return base::Fail(status.error());
            break;
          }
          default:
            return fail("bad escape");
        }
        continue;
      }
      if (c == '$' && peek(1) == '{') {
        ++braces;
        out += "${";
        i_ += 2;
        continue;
      }
      if (braces > 0 && c == '{') ++braces;
      if (braces > 0 && c == '}') --braces;
      out += c;
      ++i_;
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  // <<MARK or <<-MARK, the text on the following lines up to a line that is
  // MARK alone (after blanks). With "-" the common indentation is removed.
  base::Result<Token> heredoc(Token t) {
    i_ += 2;
    bool indented = false;
    if (peek(0) == '-') {
      indented = true;
      ++i_;
    }
    size_t start = i_;
    while (i_ < s_.size() && isIdentPart(s_[i_])) ++i_;
    std::string marker(s_.substr(start, i_ - start));
    if (marker.empty()) return fail("bad heredoc");
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size() || s_[i_] != '\n') return fail("bad heredoc");
    ++i_;
    ++line_;
    std::vector<std::string_view> lines;
    while (true) {
      if (i_ >= s_.size()) return fail("unterminated heredoc");
      size_t end = s_.find('\n', i_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(i_, end - i_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      i_ = end < s_.size() ? end + 1 : end;
      ++line_;
      // Blanks around the marker are ignored with or without the dash, so an indented line holding
      // only MARK ends either form.
      if (base::TrimSpace(line) == marker) break;
      lines.push_back(line);
    }
    // The closing line's newline belongs to the text that follows.
    if (i_ > 0 && s_[i_ - 1] == '\n') {
      // Next has to meet this newline again to set newline_before, which body wants before the
      // following item. line_ steps back too, so that the break is counted once.
      --i_;
      --line_;
    }
    // npos means that nothing is removed: there was no dash, or no line has any text. Blank lines
    // do not lower the minimum.
    size_t indent = std::string_view::npos;
    if (indented) {
      for (auto line : lines) {
        if (base::TrimSpace(line).empty()) continue;
        size_t n = line.find_first_not_of(" \t");
        indent = std::min(indent, n);
      }
    }
    std::string out;
    for (auto line : lines) {
      // Lines indented by 4 and 2 give indent 2 and keep 2 and 0 blanks. A blank line can be
      // shorter than indent, hence the min.
      if (indent != std::string_view::npos) line.remove_prefix(std::min(indent, line.size()));
      out += line;
      out += '\n';
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : lexer_(s) {}

  base::Result<Value> Run() {
    if (auto status = advance(); !status) return base::Fail(status.error());
    Value top = Value::MakeTable(Format::kHCL);
    if (auto status = body(top, 1, /*closing=*/false); !status) return base::Fail(status.error());
    return top;
  }

 private:
  base::Status advance() {
    auto next = lexer_.Next();
    if (!next) return base::Fail(next.error());
    tok_ = std::move(*next);
    return base::Ok();
  }

  std::unexpected<base::Error> fail(const std::string& message) const {
    return base::Fail("line " + std::to_string(tok_.line) + ": " + message);
  }

  bool isPunct(char c) const { return tok_.kind == Tok::kPunct && tok_.text.size() == 1 && tok_.text[0] == c; }

  // Items up to "}" (closing) or the end of the text. `table` is at `depth`.
  base::Status body(Value& table, int depth, bool closing) {
    std::set<std::string> block_keys;
    bool first = true;
    while (true) {
      if (closing && isPunct('}')) return advance();
      if (tok_.kind == Tok::kEnd) {
        if (closing) return fail("missing }");
        return base::Ok();
      }
      if (!first && !tok_.newline_before && !separated_) return fail("expected a new line");
      first = false;
      separated_ = false;
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) return fail("expected a key");
      std::string key = base::ToLowerAscii(tok_.text);
      if (auto status = advance(); !status) return status;
      if (isPunct('=') || (closing && isPunct(':'))) {
        if (auto status = advance(); !status) return status;
        bool object = isPunct('{');
        auto value = parseValue(depth + 1);
        if (!value) return base::Fail(value.error());
        if (object) {
          if (auto status = addBlock(table, block_keys, key, std::move(*value)); !status) return status;
        } else if (value->has_value()) {
          if (table.table().contains(key)) return fail("duplicate key " + base::Quote(key));
          table.table().emplace(key, std::move(**value));
        }
      } else {
        // A block: labels, then a body.
        std::vector<std::string> labels;
        while (tok_.kind == Tok::kString || tok_.kind == Tok::kIdent) {
          labels.push_back(base::ToLowerAscii(tok_.text));
          if (auto status = advance(); !status) return status;
        }
        if (!isPunct('{')) return fail("expected = or {");
        if (depth + 2 * static_cast<int>(labels.size()) + 2 > kMaxDepth) return fail("nested too deeply");
        if (auto status = advance(); !status) return status;
        Value inner = Value::MakeTable(Format::kHCL);
        int inner_depth = depth + 2 + 2 * static_cast<int>(labels.size());
        if (auto status = body(inner, inner_depth, true); !status) return status;
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
          Value list = Value::MakeList(Format::kHCL);
          list.list().push_back(std::move(inner));
          inner = Value::MakeTable(Format::kHCL);
          inner.table().emplace(*it, std::move(list));
        }
        Value list = Value::MakeList(Format::kHCL);
        list.list().push_back(std::move(inner));
        if (auto status = addBlock(table, block_keys, key, std::move(list)); !status) return status;
      }
      if (isPunct(',')) {
        separated_ = true;
        if (auto status = advance(); !status) return status;
      }
    }
  }

  // Stores a list of tables under a new key, or appends its tables to the list already there.
  // value must hold a list. A key first set as a plain attribute is not in block_keys and fails,
  // even if it holds a list.
  base::Status addBlock(Value& table, std::set<std::string>& block_keys, const std::string& key,
                        std::optional<Value> value) {
    auto it = table.table().find(key);
    if (it == table.table().end()) {
      table.table().emplace(key, std::move(*value));
      block_keys.insert(key);
      return base::Ok();
    }
    if (!block_keys.contains(key)) return fail("duplicate key " + base::Quote(key));
    for (auto& element : value->list()) it->second.list().push_back(std::move(element));
    return base::Ok();
  }

  // Empty result: null. An object comes back as a list of one table.
  base::Result<std::optional<Value>> parseValue(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    Token t = tok_;
    if (isPunct('{')) {
      if (depth + 1 > kMaxDepth) return fail("nested too deeply");
      if (auto status = advance(); !status) return base::Fail(status.error());
      Value inner = Value::MakeTable(Format::kHCL);
      if (auto status = body(inner, depth + 1, true); !status) return base::Fail(status.error());
      Value list = Value::MakeList(Format::kHCL);
      list.list().push_back(std::move(inner));
      return std::optional<Value>(std::move(list));
    }
    if (isPunct('[')) {
      if (auto status = advance(); !status) return base::Fail(status.error());
      Value list = Value::MakeList(Format::kHCL);
      while (!isPunct(']')) {
        auto element = parseValue(depth + 1);
        if (!element) return element;
        list.list().push_back(*element ? std::move(**element) : Value::MakeText(Format::kHCL, ""));
        if (isPunct(',')) {
          if (auto status = advance(); !status) return base::Fail(status.error());
        } else if (!isPunct(']')) {
          return fail("expected , or ]");
        }
      }
      if (auto status = advance(); !status) return base::Fail(status.error());
      return std::optional<Value>(std::move(list));
    }
    if (auto status = advance(); !status) return base::Fail(status.error());
    switch (t.kind) {
      case Tok::kString:
        return std::optional<Value>(Value::MakeText(Format::kHCL, std::move(t.text)));
      case Tok::kNumber:
        return std::optional<Value>(number(t.text));
      case Tok::kIdent:
        if (t.text == "true") return std::optional<Value>(Value::MakeBool(Format::kHCL, true));
        if (t.text == "false") return std::optional<Value>(Value::MakeBool(Format::kHCL, false));
        if (t.text == "null") return std::optional<Value>();
        break;
      default:
        break;
    }
    return base::Fail("line " + std::to_string(t.line) + ": expected a value");
  }

  static Value number(const std::string& text) {
    bool negative = text.starts_with('-');
    std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    errno = 0;
    if (digits.starts_with("0x")) {
      long long n = std::strtoll(text.c_str() + (negative ? 3 : 2), nullptr, 16);
      if (errno == 0) return Value::MakeInteger(Format::kHCL, negative ? -n : n);
      return Value::MakeFloat(Format::kHCL, negative ? -HUGE_VAL : HUGE_VAL);
    }
    if (text.find_first_of(".eE") == std::string::npos) {
      long long n = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) return Value::MakeInteger(Format::kHCL, n);
    }
    return Value::MakeFloat(Format::kHCL, std::strtod(text.c_str(), nullptr));
  }

  Lexer lexer_;
  Token tok_;
  // Set by the comma after an item and cleared when the next item starts; it replaces the line
  // break in a = 1, b = 2.
  bool separated_ = false;
};

}  // namespace

base::Result<Value> ParseHCL(std::string_view text) { return Parser(text).Run(); }

}  // namespace zembrant::config
