#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/verify_note.h"

struct ssl_st;
struct bio_st;

namespace zembrant::cryptoutil {

// One TLS session over byte buffers, client or server side: ciphertext
// from the socket goes in (Feed, FeedEnd), whatever the session produces
// for the socket (handshake messages, records, alerts) collects in the
// outbox in the order it was made, and plaintext comes out of Read and goes
// into Write. It never touches a socket and never blocks; it has no lock,
// so one thread at a time uses it (an event loop, or TLSStream under its
// lock).
//
// Failure texts are the cause alone, on one line: "remote error:
// certificate required", "certificate verify failed: ... (...)",
// "connection closed by peer", "wrong version number".
class TLSSession {
 public:
  // Takes ownership of `ssl` (fresh, with its connect or accept state set).
  // `peer_ip` is the address a client expects the server's certificate to
  // carry (for the verification note).
  TLSSession(ssl_st* ssl, std::string peer_ip);
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  void Feed(const char* data, size_t size);
  // The peer ended its side of the TCP stream.
  void FeedEnd();
  bool PeerEnded() const { return peer_eof_; }

  // Runs the handshake as far as the ciphertext at hand allows: true when
  // it is complete, false when it needs more from the peer.
  base::Result<bool> Handshake();

  struct ReadResult {
    enum Kind { kData, kWouldBlock, kEnd, kError } kind = kWouldBlock;
    size_t size = 0;    // kData
    std::string cause;  // kError
  };
  ReadResult Read(char* buf, size_t size);
  // Encrypts all of `data` into records in the outbox.
  base::Status Write(std::string_view data);
  // Queues close_notify, when the handshake completed and nothing broke.
  void Shutdown();

  // Ciphertext to send; the sender takes from the front.
  std::string& outbox() { return outbox_; }

  // A fatal TLS error happened; its cause, for later calls.
  bool Broken() const { return broken_; }
  const std::string& Failure() const { return failure_; }

  // The SSL object, for looking at the finished handshake. Not for I/O.
  ssl_st* ssl() const { return ssl_; }

 private:
  void collect();
  std::string describe(int ret);

  ssl_st* const ssl_;
  bio_st* rbio_;  // owned by ssl_
  bio_st* wbio_;  // owned by ssl_
  VerifyNote note_;
  std::string outbox_;
  bool handshake_done_ = false;
  bool broken_ = false;
  std::string failure_;
  bool peer_eof_ = false;
};

}  // namespace zembrant::cryptoutil
