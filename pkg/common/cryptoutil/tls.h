#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"

struct ssl_ctx_st;
struct ossl_lib_ctx_st;

namespace zembrant::cryptoutil {

struct ClientProfile;

// One TLS client configuration: TLS 1.3 only, X25519 only, no session
// resumption, no ALPN, a client certificate sent when the server asks and
// the request admits it. Built once, never changed afterwards, and shared
// read-only by every connection dialled with it (from any thread). The
// server name is not part of it: each connection sets its own.
class TLSConfig {
 public:
  // `ctx` (owned from here on) was made from `profile` in libcrypto's
  // default library context.
  TLSConfig(std::unique_ptr<const ClientProfile> profile, ssl_ctx_st* ctx);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  // The context in libcrypto's default library context, for any thread.
  ssl_ctx_st* ssl_ctx() const { return ctx_; }
  // True when the server's certificate is checked (chain to the CA file,
  // validity, server-auth usage, the dialled IP among its IP SANs).
  bool verifies_peer() const { return verifies_peer_; }
  // Tells this configuration from every other of the process, also from
  // one made later at the same address.
  uint64_t id() const { return id_; }

  // A context like ssl_ctx() in the library context `libctx`, with its own
  // certificate store, roots and key pair decoded again from the bytes the
  // configuration keeps (no file is read): handshakes on it take only that
  // library context's locks. The caller owns it and keeps `libctx` alive
  // longer; null when it cannot be made.
  ssl_ctx_st* NewContextIn(ossl_lib_ctx_st* libctx) const;

 private:
  const std::unique_ptr<const ClientProfile> profile_;
  ssl_ctx_st* const ctx_;
  const bool verifies_peer_;
  const uint64_t id_;
};

// The client profile. Trust roots are exactly the certificates of the CA
// file ("CERTIFICATE" blocks without headers that parse; anything else is
// skipped, and a file without any gives an empty pool, not an error). The
// client chain is the "CERTIFICATE" blocks of `cert`, leaf first; the key
// is the first private-key block of `key` (PKCS #1, PKCS #8 or SEC 1) and
// must match the leaf. All three files are read here, and only here.
base::Result<std::shared_ptr<const TLSConfig>> ClientTLSConfig(const std::string& ca, const std::string& cert,
                                                               const std::string& key);

// The insecure profile: a fresh in-memory Ed25519 key and self-signed
// certificate, and no check at all of the server's certificate. Every
// context of one such configuration presents that same certificate.
base::Result<std::shared_ptr<const TLSConfig>> InsecureTLSConfig();

}  // namespace zembrant::cryptoutil
