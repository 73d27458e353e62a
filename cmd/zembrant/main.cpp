#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "cmd/zembrant/cli/root.h"
#include "pkg/common/base/open_file_limit.h"

namespace {

// A descriptor 0, 1 or 2 that the parent left closed would be handed to the
// first file or socket opened, and log lines meant for standard output would
// then be written into it (an agent's connection, say). Each closed one is
// filled with /dev/null, in order, before anything else opens a file.
// Standard output gets it read-only: every write then fails with EBADF, so a
// closed standard output is lost output, reported and stopped for like a
// full disk, instead of host lines swallowed without a word.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: the ones below are open.
    const int mode = fd == 1 ? O_RDONLY : O_RDWR;
    if (::open("/dev/null", mode) != fd) ::_exit(127);  // nowhere to say so
  }
}

// Room for the descriptors of a fan-out (up to 1,000 connections besides
// the process's own; the kernel's table grows in powers of two), made while
// the process has one thread: grown later, from the connections' threads,
// each doubling would hold up the dials of the run for tens of milliseconds.
// The fan-out raises the open file limit anyway; raised here so that the
// room can be made.
constexpr uint64_t kDescriptorRoom = 2048;

}  // namespace

int main(int argc, char** argv) {
  openStandardDescriptors();
  (void)zembrant::base::RaiseOpenFileLimit();
  zembrant::base::ReserveDescriptors(kDescriptorRoom);
  return zembrant::cli::Execute(argc, argv);
}
