#pragma once

#include <memory>

#include "pkg/common/log/clock.h"
#include "pkg/common/log/handler.h"

namespace zembrant::log {

// Coloured text lines on `fd`:
//   "\033[%dm%6s\033[0m[%04d] %-25s" then " \033[%dm%s\033[0m=%v" per field
//   (names ascending) and "\n", widths counted in code points; the counter is
//   whole seconds since process start. Under the handler's lock the first
//   part, each field and the newline each go out in one write. Write failures
//   are ignored; Handle always succeeds. A failure that loses the output for
//   good (IsLostOutput) ends the line and is reported once on standard error.
//   With the environment variable NO_COLOR set and not empty, the lines carry
//   no colour escapes: "%6s[%04d] %-25s" and " %s=%v" per field, and every
//   line break inside the message or a value is followed by four blanks, so
//   that no line a text continues starts as a line of the handler does (the
//   blanks are not counted in the message's width: the padding is the same
//   as with colour).
std::unique_ptr<Handler> NewTextHandler(int fd = 1);
// The same with the counter's clock pinned and colour chosen, for tests.
std::unique_ptr<Handler> NewTextHandler(int fd, ElapsedClock elapsed, bool colour = true);

// One compact JSON object per line on `fd`, in one write under the handler's
// lock: {"fields":{...},"level":"info","timestamp":"<RFC 3339>","message":"..."}.
// A failed write is returned as an error.
std::unique_ptr<Handler> NewJSONHandler(int fd = 1);

// Plain lines "%5s %-25s" then " %s=%v" per field, each prefixed with the
// local "2021/03/04 05:06:07 " and written in one write under the lock of the
// writer for `fd` (shared by every user of standard error). Always succeeds.
std::unique_ptr<Handler> NewFallbackHandler(int fd = 2);

}  // namespace zembrant::log
