/*
 * Pushes a buffer through write(2) until nothing is left or a lasting error occurs, and keeps one
 * process-wide flag that is set once and never cleared.
 */
#include "pkg/common/log/fd_writer.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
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
      // Waits without a time limit. Any other poll failure also leads back to write, which then
      // reports the error.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    // Data is never empty here, so retrying a zero result could loop forever.
    if (n == 0) return base::Fail(fmt::format("write fd {}: no progress", fd));
    // Saved first, since formatting the text may change errno.
    int err = errno;
    return base::Fail(base::Error::WithCode(fmt::format("write fd {}: {}", fd, std::strerror(err)),
                                            static_cast<uint64_t>(err)));
  }
  return base::Ok();
}

namespace {
std::atomic<bool> output_lost{false};
}  // namespace

void NoteOutputLost() { output_lost.store(true, std::memory_order_release); }

bool OutputLost() { return output_lost.load(std::memory_order_acquire); }

bool IsLostOutput(const base::Error& error) {
  std::optional<uint64_t> code = error.Code();
  return code && (*code == EPIPE || *code == ENOSPC || *code == EBADF);
}

}  // namespace zembrant::log
