#pragma once

#include <memory>
#include <string>

#include "pkg/common/base/result.h"

struct ssl_ctx_st;

namespace zembrant::cryptoutil {

// One TLS client configuration: TLS 1.3 only, X25519 only, no session
// resumption, no ALPN, a client certificate sent when the server asks and
// the request admits it. Built once, never changed afterwards, and shared
// read-only by every connection dialled with it (from any thread). The
// server name is not part of it: each connection sets its own.
class TLSConfig {
 public:
  // Takes ownership of `ctx`.
  TLSConfig(ssl_ctx_st* ctx, bool verifies_peer);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  ssl_ctx_st* ssl_ctx() const { return ctx_; }
  // True when the server's certificate is checked (chain to the CA file,
  // validity, server-auth usage, the dialled IP among its IP SANs).
  bool verifies_peer() const { return verifies_peer_; }

 private:
  ssl_ctx_st* const ctx_;
  const bool verifies_peer_;
};

// The client profile. Trust roots are exactly the certificates of the CA
// file ("CERTIFICATE" blocks without headers that parse; anything else is
// skipped, and a file without any gives an empty pool, not an error). The
// client chain is the "CERTIFICATE" blocks of `cert`, leaf first; the key
// is the first private-key block of `key` (PKCS #1, PKCS #8 or SEC 1) and
// must match the leaf.
base::Result<std::shared_ptr<const TLSConfig>> ClientTLSConfig(const std::string& ca, const std::string& cert,
                                                               const std::string& key);

// The insecure profile: a fresh in-memory Ed25519 key and self-signed
// certificate, and no check at all of the server's certificate.
base::Result<std::shared_ptr<const TLSConfig>> InsecureTLSConfig();

}  // namespace zembrant::cryptoutil
