#pragma once

#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// A port that listens but never serves, held by the fleet itself.
//
// kDropping: the accept queue is made full at once (a backlog of none and
// one connection of our own that is never accepted), so the kernel drops
// every later SYN unanswered, as a firewall's DROP rule would; a client's
// connect hangs on its SYN retries.
// kStalling: connections are completed by the kernel and queued but never
// accepted, so whatever a client sends (its TLS ClientHello) goes unread
// and unanswered.
class DeadListener {
 public:
  enum class Kind { kDropping, kStalling };

  // `ip` is an IPv4 address.
  static base::Result<DeadListener> Open(const std::string& ip, int port, Kind kind);

  DeadListener(DeadListener&& other) noexcept : listen_fd_(other.listen_fd_), filler_fd_(other.filler_fd_) {
    other.listen_fd_ = other.filler_fd_ = -1;
  }
  DeadListener& operator=(DeadListener&&) = delete;
  ~DeadListener();

 private:
  DeadListener() = default;
  int listen_fd_ = -1;
  int filler_fd_ = -1;
};

}  // namespace zembrant::fleetsim
