/*
 * Cuts source text into tokens with positions, reading from left to right. Each turn of the main
 * loop skips blanks, notes the position and lets the next character pick the scanner for a name,
 * number, string or punctuation mark, which moves the shared cursor past what it took and fills
 * the token. The cursor counts bytes while columns count decoded characters, so it moves through a
 * single function that keeps both in step. The first error ends the run, and the tokens read
 * before it are dropped.
 */
#include "pkg/common/expression/lexer.h"

#include <utf8proc.h>

#include <array>
#include <optional>
#include <string>

#include "pkg/common/base/text.h"

namespace zembrant::expression {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  // The upper check also catches the end marker of peek, which the cast below would turn into a
  // negative number.
  if (r < 0x80 || r > 0x10FFFF) return false;
  utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Accepts decimal digits of other scripts, which may continue a name. Numbers go by isAsciiDigit
// instead.
bool IsDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  if (r > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

namespace {

// `not` is missing here because it needs a look at what follows; name handles it apart.
constexpr std::array<std::string_view, 7> kOperatorWords = {
    "in", "or", "and", "matches", "contains", "startsWith", "endsWith"};

bool isAsciiDigit(char32_t r) { return r >= '0' && r <= '9'; }
bool isHexDigit(char32_t r) {
  return isAsciiDigit(r) || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F');
}
bool isNameStart(char32_t r) { return IsLetterRune(r) || r == '_' || r == '$'; }
bool isNameRune(char32_t r) { return isNameStart(r) || IsDigitRune(r); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::expected<std::vector<Token>, CompileError> Run() {
    std::vector<Token> out;
    while (true) {
      while (off_ < src_.size() && IsSpaceRune(peek())) advance();
      if (off_ >= src_.size()) {
        out.push_back(Token{TokenKind::kEOF, "", here()});
        return out;
      }
      Token t;
      // A scanner returns false only by way of fail, so error_ holds a value here.
      if (!next(t)) return std::unexpected(std::move(*error_));
      out.push_back(std::move(t));
    }
  }

 private:
  // Counts `ahead` in characters, decoding from the cursor, whereas peekByte counts bytes.
  char32_t peek(size_t ahead = 0) const {
    size_t off = off_;
    for (size_t i = 0; i < ahead && off < src_.size(); ++i) off += base::DecodeRune(src_.substr(off)).width;
    if (off >= src_.size()) return 0xFFFFFFFF;  // the end: no character
    return base::DecodeRune(src_.substr(off)).rune;
  }
  // The end reads as '\0', and so does a real NUL byte in the source. Code that must tell them
  // apart compares off_ with the size.
  char peekByte(size_t ahead = 0) const {
    return off_ + ahead < src_.size() ? src_[off_ + ahead] : '\0';
  }
  // Needs at least one character left; callers test for it or have just peeked at one.
  void advance() {
    base::DecodedRune r = base::DecodeRune(src_.substr(off_));
    off_ += r.width;
    if (r.rune == '\n' && r.width == 1) {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
  }
  Position here() const { return Position{line_, col_}; }
  bool fail(std::string message, Position pos) {
    error_ = CompileError{std::move(message), pos};
    return false;
  }

  bool next(Token& t) {
    t.pos = here();
    size_t start = off_;
    char32_t c = peek();
    if (isNameStart(c)) return name(t, start);
    // A dot starts a number only with a digit behind it, so `.5` is a number and `a.b` gets a dot
    // operator.
    if (isAsciiDigit(c) || (c == '.' && isAsciiDigit(peek(1)))) return number(t, start);
    if (c == '"' || c == '\'') return string(t);
    switch (c) {
      case '#': case ',': case '?': case ':': case '%': case '+': case '-': case '/':
      case '.': {
        advance();
        if (c == '.' && peekByte() == '.') advance();
        else if (c == '?' && peekByte() == '.') advance();
        t.kind = TokenKind::kOperator;
        t.text = std::string(src_.substr(start, off_ - start));
        return true;
      }
      case '&': case '|': case '!': case '=': case '*': case '<': case '>': {
        advance();
        char n = peekByte();
        // The second character is not matched to the first, so `!*` and `<&` come out as single
        // operators just like `!=`.
        if (n == '&' || n == '|' || n == '=' || n == '*') advance();
        t.kind = TokenKind::kOperator;
        t.text = std::string(src_.substr(start, off_ - start));
        return true;
      }
      case '(': case ')': case '[': case ']': case '{': case '}':
        advance();
        t.kind = TokenKind::kBracket;
        t.text = std::string(1, static_cast<char>(c));
        return true;
      default:
        break;
    }
    return fail("unrecognized character: " + base::FormatCodePoint(c), t.pos);
  }

  bool name(Token& t, size_t start) {
    while (off_ < src_.size() && isNameRune(peek())) advance();
    t.text = std::string(src_.substr(start, off_ - start));
    t.kind = TokenKind::kIdentifier;
    // Compared after the whole name has been read, so `index` is not split at `in`.
    for (std::string_view w : kOperatorWords) {
      if (t.text == w) t.kind = TokenKind::kOperator;
    }
    if (t.text == "not") {
      t.kind = TokenKind::kOperator;
      // `not`, one or more blanks, `in`, then a blank or the end: one operator.
      size_t p = off_;
      while (p < src_.size() && src_[p] == ' ') ++p;
      // Looks ahead without moving the cursor. When the test fails, as in `not in[1]` where a
      // bracket follows, `in` is left to become the next token.
      if (p > off_ && src_.substr(p, 2) == "in" && (p + 2 == src_.size() || src_[p + 2] == ' ')) {
        while (off_ < p + 2) advance();
        // The text has one blank however many the source had, so users of the token need to
        // compare with one spelling only.
        t.text = "not in";
      }
    }
    return true;
  }

  // Keeps the number as written, with prefix and underscores, and computes no value.
  bool number(Token& t, size_t start) {
    auto digits = [&](auto pred) {
      while (off_ < src_.size() && (pred(peek()) || peek() == '_')) advance();
    };
    char32_t c = peek();
    char32_t n = peek(1);
    if (c == '0' && (n == 'x' || n == 'X')) {
      advance(), advance();
      digits(isHexDigit);
    } else if (c == '0' && (n == 'o' || n == 'O')) {
      advance(), advance();
      digits([](char32_t r) { return r >= '0' && r <= '7'; });
    } else if (c == '0' && (n == 'b' || n == 'B')) {
      advance(), advance();
      digits([](char32_t r) { return r == '0' || r == '1'; });
    } else {
      digits(isAsciiDigit);
    }
    // Two dots end the number: `1..5` is a range.
    if (peekByte() == '.' && peekByte(1) != '.') {
      advance();
      digits(isAsciiDigit);
    }
    // After `0x` the digit loop has already taken an `e` as a digit, so `0x1e3` does not reach
    // this as an exponent.
    if (peekByte() == 'e' || peekByte() == 'E') {
      advance();
      if (peekByte() == '+' || peekByte() == '-') advance();
      digits(isAsciiDigit);
    }
    // A name may not follow a number directly. The message includes the first character that does
    // not fit: `12ab` reports "12a".
    if (off_ < src_.size() && isNameRune(peek())) {
      advance();
      return fail("bad number syntax: " + base::Quote(src_.substr(start, off_ - start)), t.pos);
    }
    t.kind = TokenKind::kNumber;
    t.text = std::string(src_.substr(start, off_ - start));
    return true;
  }

  // Finds the closing quote and checks the form of the escapes, then has unescape decode the body.
  // An escape of bad form is reported at its backslash, other failures at the opening quote.
  bool string(Token& t) {
    char quote = peekByte();
    advance();
    size_t body = off_;
    while (true) {
      if (off_ >= src_.size() || peekByte() == '\n') return fail("literal not terminated", t.pos);
      char c = peekByte();
      if (c == quote) break;
      if (c != '\\') {
        advance();
        continue;
      }
      Position at = here();
      advance();
      if (off_ >= src_.size()) return fail("literal not terminated", t.pos);
      char e = peekByte();
      int need = 0;
      auto accept = isHexDigit;
      switch (e) {
        case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
          advance();
          continue;
        case 'x': need = 2; advance(); break;
        case 'u': need = 4; advance(); break;
        case 'U': need = 8; advance(); break;
        default:
          // Only the quote that delimits the string may be escaped: `'it\'s'` is accepted,
          // `"it\'s"` is not.
          if (e == quote) {
            advance();
            continue;
          }
          // Unlike the letters above, this digit is not skipped, because it is the first of the
          // three that the loop below counts.
          if (e >= '0' && e <= '7') {
            need = 3;
            accept = [](char32_t r) { return r >= '0' && r <= '7'; };
            break;
          }
          return fail("invalid char escape", at);
      }
      for (int i = 0; i < need; ++i) {
        if (off_ >= src_.size() || !accept(peek())) return fail("invalid char escape", at);
        advance();
      }
    }
    std::string_view raw = src_.substr(body, off_ - body);
    advance();  // the closing quote
    t.kind = TokenKind::kString;
    if (!unescape(raw, t.text)) return fail("unable to unescape string", t.pos);
    return true;
  }

  // Decodes the escapes of a string body the scanner has already checked.
  static bool unescape(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    auto hexValue = [](char h) -> uint32_t {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return h - 'A' + 10;
    };
    for (size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      // This and the digit reads below have no bounds checks. They rely on the scanner having seen
      // every escape in full.
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'a': out.push_back('\a'); continue;
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'v': out.push_back('\v'); continue;
        case 'x': case 'u': case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int k = 0; k < n; ++k) v = v * 16 + hexValue(raw[i + k]);
          i += n;
          if (e == 'x') {
            out.push_back(static_cast<char>(v));
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            base::AppendUtf8(out, v);
          }
          continue;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = 0;
            // Starts at -1 because i is already past the first digit. `\101` gives 1*64 + 0*8 + 1
            // = 65, the letter A; `\400` gives 256, which does not fit a byte.
            for (int k = -1; k < 2; ++k) v = v * 8 + (raw[i + k] - '0');
            i += 2;
            if (v > 255) return false;
            out.push_back(static_cast<char>(v));
            continue;
          }
          out.push_back(e);  // `\\` or the string's own quote
          continue;
      }
    }
    return true;
  }

  // Borrowed, so the source must outlive the run. The tokens hold copies of their text and do not
  // depend on it.
  std::string_view src_;
  size_t off_ = 0;
  int line_ = 1;
  int col_ = 0;
  std::optional<CompileError> error_;
};

}  // namespace

std::expected<std::vector<Token>, CompileError> Tokenize(std::string_view source) {
  return Lexer(source).Run();
}

}  // namespace zembrant::expression
