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
// they are: a text may span several lines (an agent's command output). Where
// every line a handler starts begins with a byte escaped here (ESC in the
// coloured form), no text can pass for such a line; where none does (no
// colour), the handler passes `line_indent`, written after every line break,
// so that a line the text continues starts otherwise than any of its own.
// Everything else, backslashes included, is written as it is. Returns the
// code points of the text as shown, the indentation not counted: what the
// line's padding counts, the same with and without an indentation.
size_t AppendVisible(std::string& out, std::string_view text, std::string_view line_indent = {});

}  // namespace zembrant::log
