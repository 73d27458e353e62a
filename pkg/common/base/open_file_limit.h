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

// Makes room in this process's table of descriptors for `count` of them
// (at most the soft limit) now, and opens none. The kernel grows the table
// by doubling as descriptors are opened, and in a process of more than one
// thread each doubling waits for a grace period of its read-copy-update
// (tens of milliseconds on an idle machine): a program that will open many
// sockets from its threads makes the room while it still has one.
void ReserveDescriptors(uint64_t count);

}  // namespace zembrant::base
