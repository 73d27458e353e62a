#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls_stream.h"

struct ssl_ctx_st;

namespace zembrant::cryptoutil {

// The server side of the agent's TLS: TLS 1.3 only, X25519 only, no session
// tickets, and a client certificate that is required and must chain to the
// CA file's certificates with a usage that allows client authentication.
// There is deliberately no way to turn either check off. Built once and
// shared read-only by every connection, from any thread.
class TLSServerConfig {
 public:
  explicit TLSServerConfig(ssl_ctx_st* ctx);  // takes ownership
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  ssl_ctx_st* ssl_ctx() const { return ctx_; }

 private:
  ssl_ctx_st* const ctx_;
};

// `ca`: the authorities client certificates must chain to ("CERTIFICATE"
// blocks that parse; a file without any is an error, since no client could
// ever be admitted). `cert` and `key`: the agent's chain, leaf first, and
// the leaf's private key.
base::Result<std::shared_ptr<const TLSServerConfig>> ServerTLSConfig(const std::string& ca, const std::string& cert,
                                                                     const std::string& key);

// The client's names are read from the stream's SSL (see PeerNames).
struct AcceptedStream {
  std::unique_ptr<TLSStream> stream;
};

// Runs the server handshake on an accepted TCP socket (taken over, closed
// on failure too) until `deadline`. `peer` is the client's "ip:port", named
// in errors. The error text is the cause alone ("peer did not return a
// certificate", "certificate verify failed", "timed out").
base::Result<AcceptedStream> AcceptTLS(int fd, const TLSServerConfig& config, std::string peer,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace zembrant::cryptoutil
