/*
 * Turns four configuration values into a TLS client profile, choosing between the client builder
 * and the insecure one. It keeps no state and reads the shared store afresh on each call, so
 * changed settings reach the next caller.
 */
#include "pkg/zembrant/cloud/setup_tls.h"

#include <string>

#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"

namespace zembrant::cloud {

base::Result<std::shared_ptr<const cryptoutil::TlsConfig>> SetupTLS() {
  config::Store& store = config::Default();
  const bool insecure = store.ReadBool("tls.insecure");
  const std::string ca = store.ReadText("tls.ca");
  const std::string cert = store.ReadText("tls.cert");
  const std::string key = store.ReadText("tls.key");
  if (!insecure) return cryptoutil::ClientTLSConfig(ca, cert, key);
  log::Default().Warn("Using insecure TLS configuration, this should be avoided in production environments");
  return cryptoutil::InsecureTLSConfig();
}

}  // namespace zembrant::cloud
