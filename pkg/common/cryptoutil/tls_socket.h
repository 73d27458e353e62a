#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls_session.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::cryptoutil {

// A TLS session over a connected non-blocking socket, for an event loop:
// nothing here waits. Read answers rpc::WouldBlock when the socket has
// nothing more; what the session makes for the peer goes out as far as the
// socket takes it (Flush), the rest waits in the outbox (WantsWrite) for
// the owner to flush once the socket is writable. One thread at a time.
//
// The descriptor stays its owner's: Close ends the TLS session
// (close_notify) and every later Read and Write fails, but the owner takes
// the socket out of its loop and closes it. Close also frees the session's
// state, which a closed socket no longer needs: a connection that waits for
// its owner to let go holds no TLS memory.
class TLSSocket final : public rpc::Transport {
 public:
  // `address` names the peer in error texts. `chunk` is a receive buffer of
  // `chunk_size` bytes that the sockets of one thread may share.
  TLSSocket(int fd, std::unique_ptr<TLSSession> session, std::string address, char* chunk, size_t chunk_size);

  // Reads what has arrived and runs the handshake as far as it allows:
  // true when it is complete, false when it needs more from the peer. The
  // error is the cause alone; a peer that ended its side before the
  // handshake was done is "connection closed by peer".
  base::Result<bool> Handshake();

  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

  // Sends as much of the outbox as the socket takes now.
  void Flush();
  bool WantsWrite() const { return session_ && !session_->outbox().empty(); }

 private:
  base::Status receive();

  const int fd_;
  std::unique_ptr<TLSSession> session_;  // null once closed
  const std::string address_;
  char* const chunk_;
  const size_t chunk_size_;
  std::optional<base::Error> send_error_;
  bool closed_ = false;
};

}  // namespace zembrant::cryptoutil
