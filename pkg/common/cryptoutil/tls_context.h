#pragma once

// The part of a TLS context the client and the agent share. Internal to
// cryptoutil.

#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {

enum class TLSSide { kClient, kServer };

// A context for one side: TLS 1.3 only, X25519 only, no tickets, no session
// cache, no renegotiation or compression, and exactly the configured chain
// sent (never certificates found among the roots). Made in `libctx`
// (null: libcrypto's default context), which every handshake on it then
// uses for its algorithms, keys and certificates.
base::Result<SslCtxPtr> NewTLS13Context(TLSSide side, OSSL_LIB_CTX* libctx = nullptr);

// Makes `roots` the context's trust roots (a duplicate is skipped).
void AddTrustRoots(SSL_CTX* ctx, const std::vector<X509Ptr>& roots);

// Makes the leaf, chain and key of `pair` the context's own; the key must
// match the leaf.
base::Status UseKeyPair(SSL_CTX* ctx, KeyPair pair);

// Reads the certificate chain file `cert` and the private key file `key`
// and makes them the context's own; the key's text is wiped once parsed.
base::Status UseKeyPairFiles(SSL_CTX* ctx, const std::string& cert, const std::string& key);

}  // namespace zembrant::cryptoutil
