/*
 * Turns text into a quoted JSON string in one pass, copying runs of plain ASCII in bulk and
 * handling whatever ends a run on its own. Bytes below 0x80 are escaped here; the others are
 * decoded as UTF-8 first.
 */
#include "pkg/common/log/json_string.h"

#include "pkg/common/base/text.h"

namespace zembrant::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out unchanged: printable ASCII except the ones escaped.
bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && plainAscii(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // Width 1 marks an undecodable byte; a real U+FFFD in the text is three bytes wide and is
    // copied unchanged.
    if (d.rune == base::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.data() + i, d.width);
    }
    i += d.width;
  }
  out.push_back('"');
}

}  // namespace zembrant::log
