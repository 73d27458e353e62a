#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::cryptoutil {

// How long connecting and the TLS handshake may take together before the
// host is given up on. The call's own deadline starts after both.
inline constexpr std::chrono::seconds kDialTimeout{10};

// Connects to `address` ("ip:port"; an IPv6 address may be bracketed),
// runs the TLS handshake with `config` and this connection's server name
// (the IP address: no server name indication is sent, and with a verifying
// profile the server's certificate must carry that IP), and returns the
// TLS stream. Connecting and the handshake share one bound, `timeout`.
// Errors are one line naming the address and the cause:
//   "dial tcp 127.0.0.2:1337: connect: connection refused"
//   "tls handshake with 127.0.0.2:1337: remote error: protocol version"
//   "tls handshake with 127.0.0.2:1337: timed out after 10s"
base::Result<std::unique_ptr<rpc::Transport>> Dial(const std::string& address, const TLSConfig& config,
                                                   std::chrono::nanoseconds timeout = kDialTimeout);

}  // namespace zembrant::cryptoutil
