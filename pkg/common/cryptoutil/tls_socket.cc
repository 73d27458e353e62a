#include "pkg/common/cryptoutil/tls_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/common/cryptoutil/endpoint.h"

namespace zembrant::cryptoutil {
namespace {

constexpr size_t kMaxOutbox = 1 << 20;
constexpr const char* kClosed = "use of closed network connection";

// True when the peer's end (or a reset) waits in the socket, behind what was read.
bool peerEnded(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

TLSSocket::TLSSocket(int fd, std::unique_ptr<TLSSession> session, std::string address, char* chunk,
                     size_t chunk_size)
    : fd_(fd), session_(std::move(session)), address_(std::move(address)), chunk_(chunk), chunk_size_(chunk_size) {}

base::Status TLSSocket::receive() {
  for (;;) {
    ssize_t n = ::recv(fd_, chunk_, chunk_size_, MSG_DONTWAIT);
    if (n > 0) {
      session_->Feed(chunk_, size_t(n));
      if (size_t(n) < chunk_size_) return base::Ok();
      continue;
    }
    if (n == 0) {
      session_->FeedEnd();
      return base::Ok();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Ok();
    return base::Fail(ErrnoText(errno));
  }
}

base::Result<bool> TLSSocket::Handshake() {
  if (closed_) return base::Fail(kClosed);
  if (base::Status got = receive(); !got) {
    Flush();
    return base::Fail(got.error());
  }
  base::Result<bool> step = session_->Handshake();
  // Also sends the alert that tells the peer why we gave up.
  Flush();
  if (!step) return base::Fail(step.error());
  if (send_error_) return base::Fail(*send_error_);
  // A peer that ended its side before ours was done (an agent that gave
  // up waiting while this process was stopped) can answer no call.
  if (*step && (session_->PeerEnded() || peerEnded(fd_))) return base::Fail("connection closed by peer");
  return *step;
}

void TLSSocket::Flush() {
  if (send_error_ || !session_) return;
  std::string& out = session_->outbox();
  auto sent = SendAvailable(fd_, out);
  if (!sent) {
    send_error_ = base::Error(ErrnoText(sent.error()));
    out.clear();
    return;
  }
  out.erase(0, *sent);
}

base::Result<size_t> TLSSocket::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  for (;;) {
    if (closed_) return base::Fail("read " + address_ + ": " + kClosed);
    TLSSession::ReadResult got = session_->Read(buf, size);
    if (!session_->outbox().empty()) {
      Flush();
      // What reading makes us send (key updates) waits while the peer does
      // not read; a peer that never reads must not grow it forever.
      if (session_->outbox().size() > kMaxOutbox) {
        return base::Fail("read " + address_ + ": the peer does not read what it makes us send");
      }
    }
    switch (got.kind) {
      case TLSSession::ReadResult::kData:
        return got.size;
      case TLSSession::ReadResult::kEnd:
        return base::Fail(rpc::kEndOfStream);
      case TLSSession::ReadResult::kError:
        return base::Fail("read " + address_ + ": " + got.cause);
      case TLSSession::ReadResult::kWouldBlock:
        break;
    }
    if (session_->PeerEnded()) return base::Fail(rpc::kEndOfStream);
    ssize_t n = ::recv(fd_, chunk_, chunk_size_, MSG_DONTWAIT);
    if (n > 0) {
      session_->Feed(chunk_, size_t(n));
    } else if (n == 0) {
      session_->FeedEnd();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return base::Fail(rpc::WouldBlock());
    } else if (errno != EINTR) {
      return base::Fail("read " + address_ + ": " + ErrnoText(errno));
    }
  }
}

base::Status TLSSocket::Write(std::string_view data) {
  if (closed_) return base::Fail("write " + address_ + ": " + kClosed);
  if (send_error_) return base::Fail("write " + address_ + ": " + send_error_->Text());
  if (session_->Broken()) {
    return base::Fail("write " + address_ + ": " +
                      (session_->Failure().empty() ? "the connection failed" : session_->Failure()));
  }
  if (base::Status written = session_->Write(data); !written) {
    return base::Fail("write " + address_ + ": " + written.error().Text());
  }
  Flush();
  if (send_error_) return base::Fail("write " + address_ + ": " + send_error_->Text());
  if (session_->outbox().size() > kMaxOutbox) {
    return base::Fail("write " + address_ + ": the peer does not read what we send");
  }
  return base::Ok();
}

base::Status TLSSocket::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  if (!send_error_) {
    session_->Shutdown();
    Flush();
  }
  // What the socket did not take of close_notify goes with the socket,
  // which its owner closes next.
  session_.reset();
  return base::Ok();
}

}  // namespace zembrant::cryptoutil
