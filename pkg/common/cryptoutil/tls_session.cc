/*
 * Drives an OpenSSL connection through two memory BIOs, so the caller does all socket work. Feed
 * puts ciphertext in the read BIO, Handshake, Read and Write run OpenSSL over it, and collect
 * moves what OpenSSL wrote to the outbox. OpenSSL's error queue belongs to the thread, so each
 * operation clears it first and describe turns what is left into a one-line cause. A fatal failure
 * sets broken_, after which Shutdown sends nothing.
 */
#include "pkg/common/cryptoutil/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {
namespace {

constexpr const char* kPeerClosed = "connection closed by peer";

// OpenSSL reports a received alert as a reason of 1000 plus the alert number, so 1116 gives alert
// 116, certificate required. That alert has its own text here for when the description table
// answers "unknown"; other such alerts fall back to the reason string.
std::string alertText(int reason) {
  int alert = reason - SSL_AD_REASON_OFFSET;
  std::string text = SSL_alert_desc_string_long(alert);
  if (text == "unknown") {
    if (alert == TLS13_AD_CERTIFICATE_REQUIRED) return "certificate required";
    if (const char* r = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason))) return r;
  }
  return text;
}

}  // namespace

TLSSession::TLSSession(ssl_st* ssl, std::string peer_ip) : ssl_(ssl) {
  note_.host = std::move(peer_ip);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "wait for more" until the socket ends.
  BIO_set_mem_eof_return(rbio_, -1);
  // From here ssl_ owns both BIOs and SSL_free releases them. It also keeps a pointer to note_, so
  // this object must stay at its address.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_ex_data(ssl_, VerifyNoteIndex(), &note_);
}

TLSSession::~TLSSession() { SSL_free(ssl_); }

void TLSSession::Feed(const char* data, size_t size) {
  if (size > 0) BIO_write(rbio_, data, int(size));
}

void TLSSession::FeedEnd() {
  peer_eof_ = true;
  BIO_set_mem_eof_return(rbio_, 0);
}

void TLSSession::collect() {
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio_, &data);
  if (len <= 0) return;
  // Append before the reset: the reset empties the BIO, and without it the next call would queue
  // the same bytes again.
  outbox_.append(data, size_t(len));
  (void)BIO_reset(wbio_);
}

std::string TLSSession::describe(int ret) {
  // Must come before the queue is cleared below, since SSL_get_error looks at the queue as well as
  // at ret.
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
  // The first cause stays; later failures are often only its consequences.
  if (failure_.empty()) failure_ = cause;
  return cause;
}

base::Result<bool> TLSSession::Handshake() {
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  int err = SSL_get_error(ssl_, ret);
  std::string cause;
  // Wanting more input is the one unfinished result that is not fatal.
  if (ret != 1 && err != SSL_ERROR_WANT_READ) {
    broken_ = true;
    cause = describe(ret);
  }
  // Also the alert that tells the peer why we gave up.
  collect();
  if (!cause.empty()) return base::Fail(cause);
  if (ret == 1) handshake_done_ = true;
  return ret == 1;
}

TLSSession::ReadResult TLSSession::Read(char* buf, size_t size) {
  ReadResult result;
  size_t n = 0;
  ERR_clear_error();
  int ret = SSL_read_ex(ssl_, buf, size, &n);
  int err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
  bool eof = false;
  std::string cause;
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    // A peer that ends the TCP stream without close_notify ends it all
    // the same; the frames above tell a cut message from a whole one.
    unsigned long code = ERR_peek_error();
    // Decided before describe, which empties the error queue. Even when this counts as a plain
    // end, broken_ stays set.
    eof = peer_eof_ && (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    broken_ = true;
    cause = describe(ret);
  }
  collect();
  if (ret == 1) {
    result.kind = ReadResult::kData;
    result.size = n;
  } else if (err == SSL_ERROR_ZERO_RETURN || eof) {
    result.kind = ReadResult::kEnd;
  } else if (err != SSL_ERROR_WANT_READ) {
    // Wanting more input falls through and leaves the default kWouldBlock.
    result.kind = ReadResult::kError;
    result.cause = std::move(cause);
  }
  return result;
}

base::Status TLSSession::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t written = 0;
    ERR_clear_error();
    int ret = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &written);
    if (ret != 1) {
      broken_ = true;
      return base::Fail(describe(ret));
    }
    off += written;
  }
  collect();
  return base::Ok();
}

void TLSSession::Shutdown() {
  if (!handshake_done_ || broken_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);  // queues close_notify
  ERR_clear_error();
  collect();
}

}  // namespace zembrant::cryptoutil
