/*
 * Moves bytes over a socket with recv and send, repeating calls that a signal interrupts. Read
 * hands back what one recv delivers, while Write loops until nothing is left. Both loops check
 * closed_, which Close sets, so a reader can tell a local close from the peer's end of stream.
 */
#include "pkg/common/rpc/fd_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace zembrant::rpc {
namespace {

base::Error errnoError(const char* op, int err) {
  return base::Error(std::string(op) + ": " + std::strerror(err));
}

class FdTransport : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}
  ~FdTransport() override {
    (void)Close();
    ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      if (closed_.load()) return base::Fail("read: transport closed");
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // recv gives 0 both when the peer ends the stream and after a local shutdown; the flag
        // tells them apart.
        if (closed_.load()) return base::Fail("read: transport closed");
        return base::Fail(kEndOfStream);
      }
      if (errno == EINTR) continue;
      return base::Fail(errnoError("read", errno));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return base::Fail("write: transport closed");
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
      // the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(errnoError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!close_result_) {
      // Set before shutdown, so a reader woken by it already sees the flag.
      closed_.store(true);
      // ENOTCONN means the connection is already gone, which counts as closed.
      if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        close_result_ = base::Fail(errnoError("close", errno));
      } else {
        close_result_ = base::Ok();
      }
    }
    return *close_result_;
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<base::Status> close_result_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Transport> NewFdTransport(int fd) { return std::make_unique<FdTransport>(fd); }

}  // namespace zembrant::rpc
