#include "pkg/common/base/text.h"
#include "pkg/common/config/lines.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

// Java properties: logical lines joined by a backslash at the end of a line
// (leading blanks of the next line dropped), comment lines starting with "#"
// or "!", the key ending at the first unescaped "=", ":" or blank, escapes
// \t \n \r \f \uXXXX (surrogate pairs joined) and backslash before any other
// character meaning that character. The text is UTF-8. Keys are split at
// every "." into nested tables; a key given twice keeps the later value.
namespace zembrant::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

bool endsWithContinuation(std::string_view s) {
  size_t backslashes = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 1;
}

base::Result<uint32_t> hex4(std::string_view s, size_t& i) {
  if (i + 4 > s.size()) return base::Fail("malformed \\uxxxx escape");
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    } else {
      return base::Fail("malformed \\uxxxx escape");
    }
    v = v * 16 + d;
  }
  i += 4;
  return v;
}

// Decodes s[i..end) where end is the first unescaped stop character (none
// for a value); `i` ends after the decoded text.
base::Result<std::string> decode(std::string_view s, size_t& i, bool key) {
  std::string out;
  while (i < s.size()) {
    char c = s[i];
    if (key && (c == '=' || c == ':' || isBlank(c))) break;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= s.size()) break;
    char e = s[i++];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        auto rune = hex4(s, i);
        if (!rune) return base::Fail(rune.error());
        uint32_t r = *rune;
        if (r >= 0xD800 && r <= 0xDBFF) {
          if (s.substr(i, 2) != "\\u") return base::Fail("unpaired surrogate in \\u escape");
          i += 2;
          auto low = hex4(s, i);
          if (!low) return base::Fail(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return base::Fail("unpaired surrogate in \\u escape");
          r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          return base::Fail("unpaired surrogate in \\u escape");
        }
        base::AppendUtf8(out, r);
        break;
      }
      default:
        // Any other escaped character, multi-byte ones included, stands for itself.
        out += e;
        break;
    }
  }
  return out;
}

}  // namespace

base::Result<Value> ParseProperties(std::string_view text) {
  Value top = Value::MakeTable(Format::kProperties);
  LineCursor lines(text);
  std::string_view raw;
  while (lines.Next(raw)) {
    int first_line = lines.number();
    std::string_view line = skipBlanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // Each physical line decides for itself whether it continues, which
    // keeps a long run of backslash lines linear.
    std::string logical(line);
    std::string_view physical = line;
    while (endsWithContinuation(physical)) {
      logical.pop_back();
      std::string_view next;
      if (!lines.Next(next)) break;
      physical = skipBlanks(next);
      logical += physical;
    }
    auto fail = [&](const base::Error& error) {
      return base::Fail("line " + std::to_string(first_line) + ": " + error.Text());
    };
    size_t i = 0;
    auto key = decode(logical, i, true);
    if (!key) return fail(key.error());
    std::string_view rest = skipBlanks(std::string_view(logical).substr(i));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = skipBlanks(rest.substr(1));
    size_t j = 0;
    auto value = decode(rest, j, false);
    if (!value) return fail(value.error());
    auto status = SetPath(top, SplitDots(*key), Value::MakeText(Format::kProperties, std::move(*value)));
    if (!status) return fail(status.error());
  }
  return top;
}

}  // namespace zembrant::config
