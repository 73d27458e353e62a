#pragma once

// The client side of a TLS session. Internal to cryptoutil.

#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {

// A fresh client SSL from `ctx`, in connect state, for a server at the IP
// address `ip`. With `verifies_peer` the certificate check matches `ip`
// against the certificate's IP SANs. The error is the cause alone.
base::Result<SslPtr> NewClientSsl(SSL_CTX* ctx, const std::string& ip, bool verifies_peer);

}  // namespace zembrant::cryptoutil
