#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::cryptoutil {

// A certificate chain, leaf first, and the private key of the leaf.
struct KeyPair {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // the certificates after the leaf
  PkeyPtr key;
};

// Builds a key pair from PEM texts: the "CERTIFICATE" blocks of `cert_pem`
// form the chain, leaf first; the first private-key block of `key_pem`
// ("PRIVATE KEY" or "... PRIVATE KEY"), in PKCS #1, PKCS #8 or SEC 1 form,
// must hold the private key of the leaf. `cert_name` and `key_name` say
// where the texts came from in error messages.
base::Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem,
                                   std::string_view cert_name, std::string_view key_name);

// Reads the certificate chain file `cert` and the private key file `key`
// (read errors as ReadFile gives them, the certificate's first) and parses
// them as ParseKeyPair does; the key's text is wiped once parsed.
base::Result<KeyPair> ReadKeyPairFiles(const std::string& cert, const std::string& key);

// A key pair as DER bytes in memory (the chain leaf first, the key in
// PKCS #8), from which any library context decodes its own copy: OpenSSL
// binds each certificate and key to the library context that decoded it.
// The key's bytes are wiped when it is destroyed.
struct KeyPairDer {
  std::vector<std::string> chain;
  std::string key;

  KeyPairDer() = default;
  KeyPairDer(KeyPairDer&&) = default;
  KeyPairDer& operator=(KeyPairDer&&) = default;
  ~KeyPairDer();
};

base::Result<KeyPairDer> EncodeKeyPair(const KeyPair& pair);
// `libctx` null: libcrypto's default context.
base::Result<KeyPair> DecodeKeyPair(const KeyPairDer& der, OSSL_LIB_CTX* libctx);

// One DER certificate, bound to `libctx`; null unless all of `der` is one
// certificate.
X509Ptr DecodeCertificate(std::string_view der, OSSL_LIB_CTX* libctx = nullptr);
// Empty when it cannot be encoded.
std::string EncodeCertificate(X509* cert);

// The certificates of a CA bundle: each "CERTIFICATE" block without headers
// that parses as X.509. Every other block is skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

}  // namespace zembrant::cryptoutil
