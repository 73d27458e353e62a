#include "pkg/common/base/text.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

// dotenv: NAME=value or NAME: value, optionally after "export". Names are
// letters, digits, "_", "." and "-" (the dash, so that keys such as
// portal.use-private-ip can be written). A value is unquoted (up to the end
// of the line or a "#" after a blank, trailing blanks dropped), in double
// quotes (\n \r \t \\ \" \' \$ escapes; other backslashes kept; may span
// lines) or in single quotes (taken literally; may span lines). Values are
// never expanded: "$HOME" stays as written. "#" starts a comment line. A
// name given twice keeps the later value.
namespace zembrant::config {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isEol(char c) { return c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<Value> Run() {
    Value top = Value::MakeTable(Format::kDotenv);
    while (true) {
      while (i_ < s_.size() && (isBlank(s_[i_]) || isEol(s_[i_]))) advance();
      if (i_ >= s_.size()) return top;
      if (s_[i_] == '#') {
        skipLine();
        continue;
      }
      if (s_.substr(i_, 6) == "export" && i_ + 6 < s_.size() && isBlank(s_[i_ + 6])) {
        i_ += 6;
        skipBlanks();
      }
      size_t start = i_;
      while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
      std::string_view name = s_.substr(start, i_ - start);
      if (name.empty()) return fail("expected a name");
      skipBlanks();
      if (i_ >= s_.size() || (s_[i_] != '=' && s_[i_] != ':')) return fail("expected = after the name");
      ++i_;
      size_t separator_end = i_;
      skipBlanks();
      auto value = parseValue(i_ > separator_end);
      if (!value) return base::Fail(value.error());
      auto status = InsertKey(top, name, Value::MakeText(Format::kDotenv, std::move(*value)),
                              Duplicates::kLastWins);
      if (!status) return base::Fail(status.error());
    }
  }

 private:
  void advance() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  void skipLine() {
    while (i_ < s_.size() && !isEol(s_[i_])) ++i_;
  }
  std::unexpected<base::Error> fail(const std::string& message) const {
    return base::Fail("line " + std::to_string(line_) + ": " + message);
  }

  // A "#" starts a comment after a blank: "A= #x" is empty, "A=#x" is "#x".
  base::Result<std::string> parseValue(bool blank_before) {
    std::string out;
    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
      char quote = s_[i_];
      int opened = line_;
      ++i_;
      while (true) {
        if (i_ >= s_.size()) return base::Fail("line " + std::to_string(opened) + ": unterminated quote");
        char c = s_[i_];
        if (c == quote) {
          ++i_;
          break;
        }
        if (quote == '"' && c == '\\' && i_ + 1 < s_.size()) {
          char e = s_[i_ + 1];
          i_ += 2;
          switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case '$': out += '$'; break;
            default:
              out += '\\';
              out += e;
              if (e == '\n') ++line_;
              break;
          }
          continue;
        }
        out += c;
        advance();
      }
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == '#') skipLine();
      if (i_ < s_.size() && !isEol(s_[i_])) return fail("unexpected text after the quoted value");
      return out;
    }
    size_t start = i_;
    skipLine();
    std::string_view value = s_.substr(start, i_ - start);
    for (size_t k = 0; k < value.size(); ++k) {
      if (value[k] == '#' && (k == 0 ? blank_before : isBlank(value[k - 1]))) {
        value = value.substr(0, k);
        break;
      }
    }
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    return std::string(value);
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

base::Result<Value> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace zembrant::config
