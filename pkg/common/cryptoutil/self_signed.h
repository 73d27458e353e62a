#pragma once

#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::cryptoutil {

// A throwaway identity in PEM, held in memory only.
struct PemKeyPair {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "PRIVATE KEY" block (PKCS #8)
};

// A fresh Ed25519 key from the system's random source and a certificate
// for it, self-signed: version 3, serial number 1, empty issuer and
// subject, not before and not after 0001-01-01 00:00:00 UTC written as
// GeneralizedTime, no extensions. Every call makes a new key.
base::Result<PemKeyPair> GenerateInsecureKeyPair();

}  // namespace zembrant::cryptoutil
