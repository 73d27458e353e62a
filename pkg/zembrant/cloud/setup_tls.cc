#include "pkg/zembrant/cloud/setup_tls.h"

#include <string>

#include "fmt/format.h"
#include "pkg/common/config/store.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "pkg/common/log/log.h"

namespace zembrant::cloud {
namespace {

// Warned about, not refused, as other tools that hold private keys do.
void warnIfReadableByOthers(const std::string& key) {
  if (unsigned mode = cryptoutil::ReadableByOthers(key); mode != 0) {
    log::Default()
        .WithFields({{"path", key}, {"mode", fmt::format("{:04o}", mode)}})
        .Warn("Private key file is readable by other users");
  }
}

}  // namespace

base::Result<std::shared_ptr<const cryptoutil::TlsConfig>> SetupTLS() {
  config::Store& store = config::Default();
  const bool insecure = store.ReadBool("tls.insecure");
  const std::string ca = store.ReadText("tls.ca");
  const std::string cert = store.ReadText("tls.cert");
  const std::string key = store.ReadText("tls.key");
  if (!insecure) {
    auto config = cryptoutil::ClientTLSConfig(ca, cert, key);
    if (config) warnIfReadableByOthers(key);
    return config;
  }
  log::Default().Warn("Using insecure TLS configuration, this should be avoided in production environments");
  return cryptoutil::InsecureTLSConfig();
}

}  // namespace zembrant::cloud
