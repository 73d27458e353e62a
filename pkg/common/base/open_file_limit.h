#pragma once

#include <cstdint>

namespace zembrant::base {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit on open files to the hard limit (or to the kernel's
// ceiling when the hard limit is unlimited, which setrlimit refuses as a
// soft limit) and returns the limits in force afterwards. Failing to raise
// it leaves it as it was.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace zembrant::base
