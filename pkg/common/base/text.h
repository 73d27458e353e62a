#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 code point at the start of `s`. An invalid or truncated
// sequence yields kRuneError with a width of 1, so callers always advance.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
void AppendUtf8(std::string& out, char32_t rune);

bool IsValidUtf8(std::string_view s);
// Code points in `s`; each invalid byte counts as one.
size_t CodePointCount(std::string_view s);
// A printable character: a letter, mark, number, punctuation, symbol or U+0020.
bool IsPrintable(char32_t rune);

// `s` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not UTF-8 and for ASCII control characters,
// \uNNNN or \UNNNNNNNN for other characters that do not print.
std::string Quote(std::string_view s);
// One character in single quotes, escaped like Quote ('x', '\'' , '\n').
std::string QuoteRune(char32_t rune);
// `s` between backquotes when it can be written so (valid UTF-8, no
// backquote, no control character but tab), otherwise Quote(s).
std::string BackquoteOrQuote(std::string_view s);
// A list of words as "[" + each word BackquoteOrQuote'd, blank-separated + "]".
std::string BackquoteList(const std::vector<std::string>& words);
// "U+0041 'A'"; a character that does not print has no quoted part.
std::string FormatCodePoint(char32_t rune);

// Bytes as upper-case hexadecimal pairs separated by blanks ("0A 06 75"),
// the form byte layouts are written in.
std::string HexBytes(std::string_view bytes);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace zembrant::base
