#include "pkg/common/cryptoutil/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/common/base/text.h"
#include "pkg/common/cryptoutil/endpoint.h"

namespace zembrant::cryptoutil {
namespace {

constexpr size_t kReceiveBuffer = 16384;
constexpr size_t kMaxOutbox = 1 << 20;
constexpr const char* kClosed = "use of closed network connection";


// Milliseconds for poll: -1 without a deadline, rounded up otherwise.
int pollTimeout(std::optional<base::RunningClock::time_point> deadline, bool* expired) {
  *expired = false;
  if (!deadline) return -1;
  auto left = *deadline - base::RunningClock::now();
  if (left <= base::RunningClock::duration::zero()) {
    *expired = true;
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : int(ms);
}

base::Error timedOut() { return base::Error::WithCode("timed out", kTimedOutCode); }

// Waits until `fd` is ready for `events` or the deadline passes. Hang-ups
// and errors count as ready: the next call on the socket tells what.
base::Status waitFor(int fd, short events, std::optional<base::RunningClock::time_point> deadline) {
  for (;;) {
    bool expired;
    int timeout = pollTimeout(deadline, &expired);
    if (expired) return base::Fail(timedOut());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return base::Ok();
    if (n < 0 && errno != EINTR) return base::Fail("poll: " + ErrnoText(errno));
  }
}

}  // namespace

TLSStream::TLSStream(int fd, ssl_st* ssl, std::string peer, std::string peer_ip)
    : fd_(fd), peer_(std::move(peer)), session_(ssl, std::move(peer_ip)), rbuf_(new char[kReceiveBuffer]) {}

TLSStream::~TLSStream() { ::close(fd_); }

base::Error TLSStream::closedError(const char* op) const { return base::Error(std::string(op) + " " + peer_ + ": " + kClosed); }

base::Status TLSStream::flush(bool block, Deadline deadline) {
  for (;;) {
    std::unique_lock<std::mutex> sending(send_mu_, std::defer_lock);
    if (block) {
      sending.lock();
    } else if (!sending.try_lock()) {
      return base::Ok();  // the thread that is sending picks our bytes up
    }
    for (;;) {
      std::string chunk;
      {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        if (send_error_) return base::Fail(*send_error_);
        chunk.swap(session_.outbox());
      }
      if (chunk.empty()) break;
      size_t off = 0;
      while (off < chunk.size()) {
        auto sent = SendAvailable(fd_, std::string_view(chunk).substr(off));
        if (!sent) {
          base::Error failure(closed_ ? kClosed : ErrnoText(sent.error()));
          std::lock_guard<std::mutex> lock(ssl_mu_);
          send_error_ = failure;
          return base::Fail(failure);
        }
        off += *sent;
        if (off == chunk.size()) break;
        // The socket is full.
        base::Status ready = block ? waitFor(fd_, POLLOUT, deadline) : base::Status(base::Ok());
        if (block && ready) continue;
        std::lock_guard<std::mutex> lock(ssl_mu_);
        session_.outbox().insert(0, chunk, off);  // what the socket did not take goes first
        if (!block) return base::Ok();
        return base::Fail(ready.error());
      }
    }
    sending.unlock();
    // Bytes queued while we held the lock by a thread that found it taken.
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (session_.outbox().empty()) return base::Ok();
    }
    block = false;
  }
}

base::Status TLSStream::receive(Deadline deadline) {
  for (;;) {
    if (base::Status ready = waitFor(fd_, POLLIN, deadline); !ready) return ready;
    ssize_t n = ::recv(fd_, rbuf_.get(), kReceiveBuffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return base::Fail(closed_ ? kClosed : ErrnoText(errno));
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (n == 0) {
      session_.FeedEnd();
    } else {
      session_.Feed(rbuf_.get(), size_t(n));
    }
    return base::Ok();
  }
}

base::Status TLSStream::Handshake(base::RunningClock::time_point deadline) {
  for (;;) {
    base::Result<bool> step;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      step = session_.Handshake();
    }
    // Also sends the alert that tells the peer why we gave up.
    base::Status sent = flush(true, deadline);
    if (!step) return base::Fail(step.error());
    if (!sent) return sent;
    if (*step) return base::Ok();
    if (base::Status got = receive(deadline); !got) return got;
  }
}

base::Result<size_t> TLSStream::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  for (;;) {
    if (closed_) return base::Fail(closedError("read"));
    TLSSession::ReadResult got;
    bool output;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      got = session_.Read(buf, size);
      output = !session_.outbox().empty();
    }
    if (output) {
      (void)flush(false, std::nullopt);
      // What reading makes us send (key updates) waits here while the peer
      // does not read; a peer that never reads must not grow it forever.
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (session_.outbox().size() > kMaxOutbox) {
        return base::Fail("read " + peer_ + ": the peer does not read what it makes us send");
      }
    }
    switch (got.kind) {
      case TLSSession::ReadResult::kData:
        return got.size;
      case TLSSession::ReadResult::kEnd:
        if (closed_) return base::Fail(closedError("read"));
        return base::Fail(rpc::kEndOfStream);
      case TLSSession::ReadResult::kError:
        if (closed_) return base::Fail(closedError("read"));
        return base::Fail("read " + peer_ + ": " + got.cause);
      case TLSSession::ReadResult::kWouldBlock:
        break;
    }
    if (base::Status received = receive(std::nullopt); !received) {
      if (closed_) return base::Fail(closedError("read"));
      return base::Fail("read " + peer_ + ": " + received.error().Text());
    }
  }
}

base::Status TLSStream::Write(std::string_view data) {
  if (closed_) return base::Fail(closedError("write"));
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (send_error_) return base::Fail("write " + peer_ + ": " + send_error_->Text());
    if (session_.Broken()) {
      return base::Fail("write " + peer_ + ": " +
                        (session_.Failure().empty() ? "the connection failed" : session_.Failure()));
    }
    if (base::Status written = session_.Write(data); !written) {
      return base::Fail("write " + peer_ + ": " + written.error().Text());
    }
  }
  if (base::Status sent = flush(true, std::nullopt); !sent) {
    if (closed_) return base::Fail(closedError("write"));
    return base::Fail("write " + peer_ + ": " + sent.error().Text());
  }
  return base::Ok();
}

base::Status TLSStream::Close() {
  if (closed_.exchange(true)) return base::Ok();
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (!send_error_) session_.Shutdown();
  }
  // Best effort: a writer blocked on a full socket keeps the lock and the
  // notice stays behind; the peer sees the end of the stream either way.
  (void)flush(false, std::nullopt);
  ::shutdown(fd_, SHUT_RDWR);
  return base::Ok();
}

}  // namespace zembrant::cryptoutil
