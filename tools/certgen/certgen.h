#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"

// Throwaway certificates for tests and the demo: a CA, agent certificates
// for given IP addresses, client certificates. Never for production.
namespace zembrant::certgen {

enum class KeyType { kEcdsaP256, kRsa2048, kEd25519 };
// PKCS #8 ("PRIVATE KEY"), or the key type's own form: PKCS #1 ("RSA
// PRIVATE KEY") for RSA, SEC 1 ("EC PRIVATE KEY") for ECDSA.
enum class KeyFormat { kPkcs8, kTraditional };
// The extended key usage written into the certificate; kAny writes none.
enum class Usage { kAny, kServer, kClient, kServerAndClient };

struct Options {
  std::string common_name;
  std::vector<std::string> ip_sans;
  bool is_ca = false;
  Usage usage = Usage::kAny;
  KeyType key_type = KeyType::kEcdsaP256;
  KeyFormat key_format = KeyFormat::kPkcs8;
  // Relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
};

struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate and its new key, signed by `issuer` (a CA made by this
// function), or self-signed when `issuer` is null.
base::Result<Issued> Issue(const Options& options, const Issued* issuer = nullptr);

// Common shapes.
base::Result<Issued> NewCA(const std::string& name = "zembrant test CA");
base::Result<Issued> NewAgent(const Issued& ca, const std::vector<std::string>& ips);
base::Result<Issued> NewClient(const Issued& ca, const std::string& name = "zembrant test client");

}  // namespace zembrant::certgen
