#pragma once

// The client profile as bytes in memory, and the SSL_CTX it makes in any
// library context. Internal to cryptoutil.

#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {

// Everything a client context is made of, read and checked once: each
// library context decodes its own certificates and key from these bytes,
// so no file is read after the profile is loaded and every context holds
// the same roots and presents the same key pair.
struct ClientProfile {
  std::vector<std::string> roots;  // DER; none for the insecure profile
  KeyPairDer key_pair;
  bool verifies_peer = false;
};

// A client context of the profile in `libctx` (null: libcrypto's default
// context), with a certificate store of its own: TLS 1.3 only, X25519
// only, no tickets or session cache, the client certificate sent only when
// the server's request admits its issuer; with `verifies_peer` the
// server's chain must end at one of the roots (any of them may end it)
// with server-auth usage, and its IP address is each connection's to set.
base::Result<SslCtxPtr> NewClientContext(const ClientProfile& profile, OSSL_LIB_CTX* libctx);

}  // namespace zembrant::cryptoutil
