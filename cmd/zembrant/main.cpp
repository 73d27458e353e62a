#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/zembrant/cli/root.h"

namespace {

// A descriptor 0, 1 or 2 that the parent left closed would be handed to the
// first file or socket opened, and log lines meant for standard output would
// then be written into it (an agent's connection, say). Each closed one is
// filled with /dev/null, in order, before anything else opens a file.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: the ones below are open.
    if (::open("/dev/null", O_RDWR) != fd) ::_exit(127);  // nowhere to say so
  }
}

}  // namespace

int main() {
  openStandardDescriptors();
  zembrant::cli::Execute();
  return 0;
}
