/*
 * Moves bytes between a socket and an OpenSSL object that sees only two memory buffers. Inbound,
 * receive polls the socket and writes ciphertext into rbio_, after which Handshake or Read tries
 * its SSL call again. Outbound, SSL calls leave ciphertext in wbio_, collectLocked moves it to
 * outbox_ under ssl_mu_, and flush sends it. Flush takes send_mu_ first and ssl_mu_ inside it for
 * short stretches, so a caller must hold neither. The first failure is kept in failure_ or
 * send_error_, and later writes report it.
 */
#include "pkg/common/cryptoutil/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/common/base/text.h"
#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {
namespace {

constexpr size_t kReceiveBuffer = 16384;
constexpr size_t kMaxOutbox = 1 << 20;
constexpr const char* kClosed = "use of closed network connection";
constexpr const char* kPeerClosed = "connection closed by peer";

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // Only the first letter changes, so "Broken pipe" reads "broken pipe" in the middle of an error
  // line.
  if (!reason.empty()) reason = base::ToLowerAscii(reason.substr(0, 1)) + reason.substr(1);
  return reason;
}

// Milliseconds for poll: -1 without a deadline, rounded up otherwise.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline, bool* expired) {
  *expired = false;
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    *expired = true;
    return 0;
  }
  // With 0.4 ms left, rounding down would give poll a timeout of 0 and make waitFor spin until the
  // deadline; rounding up gives 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int. A deadline further away still holds, because waitFor loops
  // after a poll that timed out and computes the rest anew.
  return ms > 1'000'000 ? 1'000'000 : int(ms);
}

base::Error timedOut() { return base::Error::WithCode("timed out", kTimedOutCode); }

// Waits until `fd` is ready for `events` or the deadline passes. Hang-ups
// and errors count as ready: the next call on the socket tells what.
base::Status waitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    bool expired;
    int timeout = pollTimeout(deadline, &expired);
    if (expired) return base::Fail(timedOut());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return base::Ok();
    // A timeout (n is 0) and EINTR both go round again; only pollTimeout decides that the deadline
    // has passed.
    if (n < 0 && errno != EINTR) return base::Fail("poll: " + errnoText(errno));
  }
}

std::string alertText(int reason) {
  // OpenSSL reports a received alert as the offset plus the alert number: with an offset of 1000,
  // reason 1070 is alert 70, "protocol version".
  int alert = reason - SSL_AD_REASON_OFFSET;
  std::string text = SSL_alert_desc_string_long(alert);
  if (text == "unknown") {
    if (alert == TLS13_AD_CERTIFICATE_REQUIRED) return "certificate required";
    if (const char* r = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason))) return r;
  }
  return text;
}

}  // namespace

TlsStream::TlsStream(int fd, ssl_st* ssl, std::string peer, std::string peer_ip)
    : fd_(fd), ssl_(ssl), peer_(std::move(peer)), rbuf_(new char[kReceiveBuffer]) {
  note_.host = std::move(peer_ip);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "wait for more" until the socket ends.
  BIO_set_mem_eof_return(rbio_, -1);
  // Hands both buffers over to the SSL object, so SSL_free in the destructor releases them too.
  SSL_set_bio(ssl_, rbio_, wbio_);
  // The SSL object keeps a bare pointer to note_. It stays valid because the destructor's body
  // frees the SSL object before the members are destroyed.
  SSL_set_ex_data(ssl_, VerifyNoteIndex(), &note_);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  ::close(fd_);
}

// The caller holds ssl_mu_ and calls this in the same locked section as the SSL call that produced
// the bytes; otherwise another thread's records could get in between.
void TlsStream::collectLocked() {
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio_, &data);
  if (len <= 0) return;
  outbox_.append(data, size_t(len));
  (void)BIO_reset(wbio_);
}

// Call this right after the failed SSL call: SSL_get_error looks at the thread's error queue,
// which is emptied here before returning.
std::string TlsStream::describeLocked(int ret) {
  int err = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_peek_error();
  std::string cause;
  if (err == SSL_ERROR_SSL && code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
    int reason = ERR_GET_REASON(code);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      cause = std::string("certificate verify failed: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
      if (!note_.detail.empty()) cause += " (" + note_.detail + ")";
    } else if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      cause = "remote error: " + alertText(reason);
    } else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      cause = kPeerClosed;
    }
  } else if (err == SSL_ERROR_SYSCALL && peer_eof_ && code == 0) {
    cause = kPeerClosed;
  }
  if (cause.empty()) cause = TakeOpensslErrors(err == SSL_ERROR_SSL ? "tls error" : "tls error " + std::to_string(err));
  ERR_clear_error();
  for (char& c : cause) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Later failures are often consequences of the first, so the first cause stays for Write to
  // repeat.
  if (failure_.empty()) failure_ = cause;
  return cause;
}

base::Error TlsStream::closedError(const char* op) const { return base::Error(std::string(op) + " " + peer_ + ": " + kClosed); }

base::Status TlsStream::flush(bool block, Deadline deadline) {
  for (;;) {
    std::unique_lock<std::mutex> sending(send_mu_, std::defer_lock);
    if (block) {
      sending.lock();
    } else if (!sending.try_lock()) {
      // Returning is enough because the holder looks at outbox_ again after it unlocks.
      return base::Ok();  // the thread that is sending picks our bytes up
    }
    for (;;) {
      std::string chunk;
      {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        if (send_error_) return base::Fail(*send_error_);
        // Taking the whole outbox at once leaves ssl_mu_ free during the send; bytes produced
        // meanwhile gather behind this chunk.
        chunk.swap(outbox_);
      }
      if (chunk.empty()) break;
      size_t off = 0;
      while (off < chunk.size()) {
        // MSG_NOSIGNAL turns a write to a dead connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(fd_, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          off += size_t(n);
          continue;
        }
        int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
          base::Status ready = block ? waitFor(fd_, POLLOUT, deadline) : base::Status(base::Ok());
          if (block && ready) continue;
          std::lock_guard<std::mutex> lock(ssl_mu_);
          // If 40 of 100 bytes were sent, the other 60 go in front of anything queued since.
          // send_mu_ is still held, so no other thread can send in between.
          outbox_.insert(0, chunk, off);  // what the socket did not take goes first
          if (!block) return base::Ok();
          return base::Fail(ready.error());
        }
        // After Close the socket error is only a result of our own shutdown, so the closed text
        // replaces it.
        base::Error failure(closed_ ? kClosed : errnoText(err));
        std::lock_guard<std::mutex> lock(ssl_mu_);
        send_error_ = failure;
        return base::Fail(failure);
      }
    }
    sending.unlock();
    // Bytes queued while we held the lock by a thread that found it taken.
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (outbox_.empty()) return base::Ok();
    }
    // The caller's own bytes are out by now. What is left came from another thread, and waiting
    // for the socket on its behalf could block this caller.
    block = false;
  }
}

base::Status TlsStream::receive(Deadline deadline) {
  for (;;) {
    if (base::Status ready = waitFor(fd_, POLLIN, deadline); !ready) return ready;
    ssize_t n = ::recv(fd_, rbuf_.get(), kReceiveBuffer, MSG_DONTWAIT);
    // Poll may report readiness with nothing to read; going back to it keeps the deadline in
    // force.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return base::Fail(closed_ ? kClosed : errnoText(errno));
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (n == 0) {
      peer_eof_ = true;
      // From now on a drained buffer means end of file rather than "try again", so the next SSL
      // call finishes instead of asking for more. Bytes already buffered are still read first.
      BIO_set_mem_eof_return(rbio_, 0);
    } else {
      BIO_write(rbio_, rbuf_.get(), int(n));
    }
    return base::Ok();
  }
}

base::Status TlsStream::Handshake(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ret;
    int err;
    std::string cause;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_);
      err = SSL_get_error(ssl_, ret);
      // A memory buffer grows as needed and does not refuse output, so wanting more input is the
      // only result that is not fatal here.
      if (ret != 1 && err != SSL_ERROR_WANT_READ) {
        broken_ = true;
        cause = describeLocked(ret);
      }
      collectLocked();
      if (ret == 1) handshake_done_ = true;
    }
    // Also sends the alert that tells the peer why we gave up.
    base::Status sent = flush(true, deadline);
    // The TLS cause comes before a send error, which would hide why the handshake failed.
    if (!cause.empty()) return base::Fail(cause);
    if (!sent) return sent;
    if (ret == 1) return base::Ok();
    // Waiting comes after sending: the peer may need our last message before it answers.
    if (base::Status got = receive(deadline); !got) return got;
  }
}

base::Result<size_t> TlsStream::Read(char* buf, size_t size) {
  // Keeps a result of 0 bytes for this case alone; the end of the stream is reported as an error.
  if (size == 0) return size_t{0};
  for (;;) {
    if (closed_) return base::Fail(closedError("read"));
    size_t n = 0;
    int ret;
    int err;
    bool output;
    std::string cause;
    bool eof = false;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      ERR_clear_error();
      ret = SSL_read_ex(ssl_, buf, size, &n);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
        // A peer that ends the TCP stream without close_notify ends it all
        // the same; the frames above tell a cut message from a whole one.
        unsigned long code = ERR_peek_error();
        // Must be worked out before describeLocked, which clears the error queue this test reads.
        eof = peer_eof_ && (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        broken_ = true;
        cause = describeLocked(ret);
      }
      collectLocked();
      output = !outbox_.empty();
    }
    if (output) {
      (void)flush(false, std::nullopt);
      // What reading makes us send (key updates) waits here while the peer
      // does not read; a peer that never reads must not grow it forever.
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (outbox_.size() > kMaxOutbox) {
        broken_ = true;
        return base::Fail("read " + peer_ + ": the peer does not read what it makes us send");
      }
    }
    // Decrypted data is returned even if the flush above failed; a send error is kept in
    // send_error_ for the next Write.
    if (ret == 1) return n;
    if (err == SSL_ERROR_ZERO_RETURN || eof) {
      // Close shuts the socket down, which also looks like an end of stream, so closed_ tells the
      // two apart.
      if (closed_) return base::Fail(closedError("read"));
      return base::Fail(rpc::kEndOfStream);
    }
    if (err != SSL_ERROR_WANT_READ) {
      if (closed_) return base::Fail(closedError("read"));
      return base::Fail("read " + peer_ + ": " + cause);
    }
    if (base::Status got = receive(std::nullopt); !got) {
      if (closed_) return base::Fail(closedError("read"));
      return base::Fail("read " + peer_ + ": " + got.error().Text());
    }
  }
}

base::Status TlsStream::Write(std::string_view data) {
  if (closed_) return base::Fail(closedError("write"));
  {
    // One lock spans the whole of `data`, so two concurrent writes cannot mix their plaintext.
    // Once encrypted, the bytes are committed to the record sequence: after a failed flush the
    // caller cannot tell how much arrived.
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (send_error_) return base::Fail("write " + peer_ + ": " + send_error_->Text());
    if (broken_) return base::Fail("write " + peer_ + ": " + (failure_.empty() ? "the connection failed" : failure_));
    size_t off = 0;
    while (off < data.size()) {
      size_t written = 0;
      ERR_clear_error();
      int ret = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &written);
      if (ret != 1) {
        broken_ = true;
        std::string cause = describeLocked(ret);
        return base::Fail("write " + peer_ + ": " + cause);
      }
      off += written;
    }
    collectLocked();
  }
  if (base::Status sent = flush(true, std::nullopt); !sent) {
    if (closed_) return base::Fail(closedError("write"));
    return base::Fail("write " + peer_ + ": " + sent.error().Text());
  }
  return base::Ok();
}

base::Status TlsStream::Close() {
  // The first caller does the work and later ones return at once. The flag is set before the
  // shutdown so that threads it wakes already see it.
  if (closed_.exchange(true)) return base::Ok();
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    // OpenSSL does not allow SSL_shutdown after a fatal error, and before the handshake is done
    // there is no session to end.
    if (handshake_done_ && !broken_ && !send_error_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // queues close_notify
      ERR_clear_error();
      collectLocked();
    }
  }
  // Best effort: a writer blocked on a full socket keeps the lock and the
  // notice stays behind; the peer sees the end of the stream either way.
  (void)flush(false, std::nullopt);
  ::shutdown(fd_, SHUT_RDWR);
  return base::Ok();
}

}  // namespace zembrant::cryptoutil
