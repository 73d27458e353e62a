#include "pkg/zembrant/cloud/setup_tls.h"

#include <string>

#include "fmt/format.h"
#include "pkg/common/cryptoutil/pem.h"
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

// The profile accepts a CA file without a usable certificate; every agent
// then fails verification. Saying so once names the cause that a thousand
// "certificate verify failed" lines would only hint at.
void warnWithoutRoots(const std::string& ca) {
  base::Result<std::string> text = cryptoutil::ReadFile(ca);
  if (text && !cryptoutil::HoldsUsableCertificate(*text)) {
    log::Default().Warnf("CA file \"%s\" holds no usable certificate: no agent can be verified", ca);
  }
}

}  // namespace

base::Result<std::shared_ptr<const cryptoutil::TLSConfig>> SetupTLS(const TLSSettings& settings) {
  if (!settings.insecure) {
    auto config = cryptoutil::ClientTLSConfig(settings.ca, settings.cert, settings.key);
    if (config) {
      warnIfReadableByOthers(settings.key);
      warnWithoutRoots(settings.ca);
    }
    return config;
  }
  log::Default().Warn("Using insecure TLS configuration, this should be avoided in production environments");
  return cryptoutil::InsecureTLSConfig();
}

}  // namespace zembrant::cloud
