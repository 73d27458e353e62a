#include "pkg/common/command/output.h"

#include <cerrno>

#include <unistd.h>

namespace zembrant::command {

Writer FdWriter(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed pipe or a full disk: nothing useful is left to do
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace zembrant::command
