/*
 * Loops over write(2) until the data is gone or a real error stops it; bytes already written stay
 * written when it fails.
 */
#include "pkg/common/log/fd_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zembrant::log {

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits without a time limit. If poll fails for another reason, the loop ends and the
      // retried write decides.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    // errno says nothing after a zero return, and retrying could loop forever.
    if (n == 0) return base::Fail(fmt::format("write fd {}: no progress", fd));
    return base::Fail(fmt::format("write fd {}: {}", fd, std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace zembrant::log
