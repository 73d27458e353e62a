/*
 * Copies text while replacing characters that could disturb a terminal line, and counts the code
 * points shown. Unchanged text is gathered as a run from plain to i and appended when an escape,
 * an indentation or the end interrupts it.
 */
#include "pkg/common/log/visible_text.h"

#include "pkg/common/base/text.h"

namespace zembrant::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// The short escapes of the ASCII controls that have one.
char shortEscape(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\r': return 'r';
    case '\v': return 'v';
    default: return 0;
  }
}

bool hidden(char32_t rune) {
  return (rune >= 0x80 && rune <= 0x9f) ||      // C1 controls
         (rune >= 0x202a && rune <= 0x202e) ||  // embeddings and overrides
         (rune >= 0x2066 && rune <= 0x2069) ||  // isolates
         rune == 0x2028 || rune == 0x2029;      // line and paragraph separators
}

}  // namespace

size_t AppendVisible(std::string& out, std::string_view text, std::string_view line_indent) {
  size_t points = 0;
  size_t plain = 0;  // start of the run not yet appended
  // Does not move plain; the caller must set it past the consumed input, or that input would be
  // appended again.
  auto flush = [&](size_t end) {
    out.append(text.data() + plain, end - plain);
  };
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      ++points;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n' || c == '\t') {
        ++i;
        ++points;
        if (c == '\n' && !line_indent.empty()) {
          // i is already past the line break, so the break goes out before the indentation. The
          // indentation is left out of points.
          flush(i);
          out += line_indent;
          plain = i;
        }
        continue;
      }
      flush(i);
      size_t before = out.size();
      if (char s = shortEscape(c)) {
        out.push_back('\\');
        out.push_back(s);
      } else {
        appendByteEscape(out, c);
      }
      // Escapes are pure ASCII, so bytes added equal code points shown: 2 for \a, 4 for \x1b.
      points += out.size() - before;
      plain = ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    bool invalid = r.rune == base::kRuneError && r.width == 1;
    if (!invalid && !hidden(r.rune)) {
      i += r.width;
      ++points;
      continue;
    }
    flush(i);
    size_t before = out.size();
    if (invalid) {
      appendByteEscape(out, c);
    } else {
      out += "\\u";
      // Four digits suffice because hidden accepts nothing above 0x2069. U+202A gives 2, 0, 2, a.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.rune >> shift) & 0xf]);
    }
    points += out.size() - before;
    i += r.width;
    plain = i;
  }
  flush(text.size());
  return points;
}

}  // namespace zembrant::log
