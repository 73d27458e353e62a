#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrant::fanout {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit on open files to the hard limit (or to the kernel's
// ceiling when the hard limit is unlimited) and returns the limits in force
// afterwards. Failing to raise it leaves it as it was.
OpenFileLimit RaiseOpenFileLimit();

// The descriptors a fan-out with `connections` open at once needs: one per
// connection, those open now, and a margin for the process's own use.
uint64_t OpenFilesNeeded(size_t connections);

}  // namespace zembrant::fanout
