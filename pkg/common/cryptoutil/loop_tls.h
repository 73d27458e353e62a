#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/cryptoutil/tls_session.h"

struct ossl_lib_ctx_st;
struct ossl_provider_st;

namespace zembrant::cryptoutil {

// A library context of the loop's own and, in it, one SSL_CTX per client
// configuration the loop has dialled with. OpenSSL 3.0 guards each library
// context's algorithm, decoder and name stores with read-write locks that
// every handshake takes many times; shared by loops on several cores, those
// locks cost more than the handshakes themselves. A loop's handshakes take
// only its own.
//
// Made on any thread; used and destroyed only by its loop (destroyed after
// the loop's thread has ended, since OpenSSL keeps per-thread state of each
// library context until the thread ends).
class LoopTLS {
 public:
  LoopTLS();
  ~LoopTLS();
  LoopTLS(const LoopTLS&) = delete;
  LoopTLS& operator=(const LoopTLS&) = delete;

  // A client session from the loop's context of `config`, for the server
  // at the IP address `ip`, sending what the blocking dialler sends. The
  // error is the cause alone.
  base::Result<std::unique_ptr<TLSSession>> NewClientSession(const TLSConfig& config, const std::string& ip);

  // The loop's context of `config`, made on first use from what the
  // configuration keeps in memory. Should it not be made (no memory), the
  // configuration's shared context serves instead: slower across cores,
  // never a failed host. Owned here; an SSL made from it holds its own
  // reference.
  ssl_ctx_st* ContextOf(const TLSConfig& config);
  // The loop's library context (null: it could not be made, and the
  // configurations' shared contexts serve).
  ossl_lib_ctx_st* libctx() const { return libctx_; }

 private:
  // Configurations an engine meets over its life: one in a command, a few
  // in tests. Beyond this many the oldest context is let go.
  static constexpr size_t kMostConfigs = 8;

  struct Made {
    uint64_t config_id;
    ssl_ctx_st* ctx;  // owned; null: could not be made
  };

  ossl_lib_ctx_st* libctx_ = nullptr;  // owned
  ossl_provider_st* provider_ = nullptr;
  std::vector<Made> made_;
};

}  // namespace zembrant::cryptoutil
