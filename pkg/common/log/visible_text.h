#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zembrant::log {

// Appends `text` to `out` so that it can neither drive a terminal nor pass
// for another line: C0 controls, DEL, C1 controls, the bidirectional
// embeddings, overrides and isolates, the line and paragraph separators and
// bytes that are not UTF-8 are written escaped, as \a \b \f \r \v, \xNN
// (bytes and other ASCII controls) or \uNNNN. Line breaks and tabs stay as
// they are: a text may span several lines (an agent's command output), and
// since every line the handlers start begins with a byte that is escaped
// here (ESC in the text form), no text can pass for such a line.
// Everything else, backslashes included, is written as it is. Returns the
// code points appended, which is what the line's padding counts.
size_t AppendVisible(std::string& out, std::string_view text);

}  // namespace zembrant::log
