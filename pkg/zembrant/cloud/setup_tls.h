#pragma once

#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/tls.h"

namespace zembrant::cloud {

// What the operator asked of the agents' connections.
struct TLSSettings {
  bool insecure = false;
  std::string ca;    // the CA file that verifies agents
  std::string cert;  // the client certificate file
  std::string key;   // its private key file
};

// The TLS configuration of one fleet command. Not insecure: the client
// profile for the three paths, or its error unchanged. Insecure: a warning,
// then the insecure profile; the paths are not used and no file is touched.
base::Result<std::shared_ptr<const cryptoutil::TLSConfig>> SetupTLS(const TLSSettings& settings);

}  // namespace zembrant::cloud
