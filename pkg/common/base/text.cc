/*
 * Decodes and encodes UTF-8 one code point at a time, and builds validation, counting and quoting
 * on that. The scanning loops pass the remaining view to DecodeRune and drop the width it returns,
 * which is at least 1 for non-empty input, so they end on any bytes. A failed decode and a genuine
 * U+FFFD carry the same rune and differ in width, 1 against 3. Case conversion and trimming look
 * at ASCII bytes alone.
 */
#include "pkg/common/base/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace zembrant::base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t min;
  char32_t r;
  // The lead byte's high bits give the length, its low bits the first part of the value: for C3
  // A9, r starts as 3 and (3 << 6) | 0x29 gives 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, min = 0x80, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, min = 0x800, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 has the right shape but
  // yields 0, below the two-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

void AppendUtf8(std::string& out, char32_t r) {
  // A value that UTF-8 cannot carry is written as U+FFFD, so what is appended is well-formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// A decoded rune that really is U+FFFD in the text, not a decoding failure.
bool decodedOk(const DecodedRune& d) { return d.rune != kRuneError || d.width == 3; }

void appendQuotedRune(std::string& out, char32_t r, char quote) {
  // Must come before the IsPrintable test, since quotes and backslashes print and would go out
  // unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!decodedOk(d)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

bool IsPrintable(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r > 0x10FFFF) return false;
  // Separators, control, format, surrogate, private-use and unassigned code points fall to the
  // default; the plain space was let through above.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!decodedOk(d)) {
      // A failed decode has width 1, so just this byte is escaped and decoding resumes at the next
      // one.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      appendQuotedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t rune) {
  std::string out = "'";
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  appendQuotedRune(out, rune, '\'');
  out.push_back('\'');
  return out;
}

std::string BackquoteOrQuote(std::string_view s) {
  std::string_view rest = s;
  bool can = true;
  while (!rest.empty() && can) {
    DecodedRune d = DecodeRune(rest);
    if (!decodedOk(d) || d.rune == '`' || d.rune == 0xFEFF ||
        ((d.rune < ' ' && d.rune != '\t') || d.rune == 0x7F)) {
      can = false;
    }
    rest.remove_prefix(d.width);
  }
  if (!can) return Quote(s);
  return "`" + std::string(s) + "`";
}

std::string BackquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += BackquoteOrQuote(words[i]);
  }
  out.push_back(']');
  return out;
}

std::string FormatCodePoint(char32_t rune) {
  // Four digits is a minimum: 7 gives U+0007, while 0x1F600 keeps its five.
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(rune));
  if (IsPrintable(rune)) {
    out += " '";
    AppendUtf8(out, rune);
    out += "'";
  }
  return out;
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xFF gives F and F.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences survive unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result points into the caller's storage and is valid only as long as that is.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zembrant::base
