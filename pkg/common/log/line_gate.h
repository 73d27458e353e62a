#pragma once

namespace zembrant::log {

// Held by a handler while it writes the pieces of one line, so that the
// process can end between lines instead of in the middle of one.
class LineWriting {
 public:
  LineWriting();
  ~LineWriting();
  LineWriting(const LineWriting&) = delete;
  LineWriting& operator=(const LineWriting&) = delete;
};

// Ends the process at once with `status` (no exit handlers run, other
// threads are stopped where they are), after the lines being written have
// ended; a line that would start after this call is never started. Waits
// at most about a second for a writer that is stuck (a reader that stopped
// reading), then ends anyway.
[[noreturn]] void ExitBetweenLines(int status);

}  // namespace zembrant::log
