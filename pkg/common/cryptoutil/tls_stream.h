#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/base/running_clock.h"
#include "pkg/common/cryptoutil/tls_session.h"
#include "pkg/common/rpc/transport.h"

struct ssl_st;

namespace zembrant::cryptoutil {

// Error code (never shown) of a handshake that ran out of time.
inline constexpr uint64_t kTimedOutCode = 0x7469'6d65;

// A TLS connection over a connected TCP socket, client or server side.
//
// Threads: Read may run in one thread while Write runs in another, and
// Close may come from any thread at any time. The TLS session never
// touches the socket: it works between byte buffers and every call on it
// is made under `ssl_mu_`, which is held only for the time of that (never
// blocking) call. The socket is
// non-blocking and all waiting (poll) happens outside the lock: the reader
// receives ciphertext and feeds it in; whatever the SSL object produces
// (records, alerts, key updates) is appended to `outbox_` in the order it
// was produced and sent by whichever thread holds `send_mu_`, so bytes
// never reorder and a blocked send never holds up the reader's decrypting.
// Close marks the stream closed and shuts the socket down (waking a
// blocked poll in Read or Write); the socket is closed and the SSL object
// freed only by the destructor, when no other thread uses the stream.
class TLSStream final : public rpc::Transport {
 public:
  // Takes ownership of `fd` (a connected TCP socket) and of `ssl` (fresh,
  // with its connect or accept state set). `peer` is the "host:port" named
  // in error texts; `peer_ip` the address a client expects the server's
  // certificate to carry.
  TLSStream(int fd, ssl_st* ssl, std::string peer, std::string peer_ip);
  ~TLSStream() override;

  // Runs the handshake to its end or until `deadline`. Called once, by one
  // thread, before any Read or Write. The error text is the cause alone
  // ("remote error: protocol version", "certificate verify failed: ...");
  // a handshake out of time fails with "timed out" and kTimedOutCode.
  // The deadline runs on the running clock, as a dial's bound does.
  base::Status Handshake(base::RunningClock::time_point deadline);
  // A server's bound, taken from the steady clock.
  base::Status Handshake(std::chrono::steady_clock::time_point deadline) {
    return Handshake(base::RunningClock::now() + (deadline - std::chrono::steady_clock::now()));
  }

  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

  // The SSL object, for looking at the finished handshake (the peer's
  // certificate, the version). Not for I/O.
  ssl_st* ssl() const { return session_.ssl(); }
  const std::string& peer() const { return peer_; }

 private:
  using Deadline = std::optional<base::RunningClock::time_point>;

  // Sends the outbox. Blocking: until it is empty (or `deadline`). Not
  // blocking: only if no other thread is sending, and only what the socket
  // takes at once.
  base::Status flush(bool block, Deadline deadline);
  // Waits for ciphertext and feeds it to the SSL object (end of stream too).
  base::Status receive(Deadline deadline);
  base::Error closedError(const char* op) const;

  const int fd_;
  const std::string peer_;

  std::mutex ssl_mu_;    // guards every call on session_
  TLSSession session_;   // its outbox holds what is still to be sent
  std::optional<base::Error> send_error_;  // guarded by ssl_mu_

  std::mutex send_mu_;  // held by the thread that sends outbox bytes
  std::atomic<bool> closed_{false};
  std::unique_ptr<char[]> rbuf_;  // used by the one reading thread
};

}  // namespace zembrant::cryptoutil
