#include "pkg/common/cryptoutil/self_signed.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/pem.h"

namespace zembrant::cryptoutil {
namespace {

constexpr const char* kYearOne = "00010101000000Z";
constexpr size_t kSeedSize = 32;

base::Result<PkeyPtr> generateEd25519() {
  unsigned char seed[kSeedSize];
  size_t got = 0;
  while (got < kSeedSize) {
    ssize_t n = ::getrandom(seed + got, kSeedSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("random source: ") + std::strerror(errno));
    got += size_t(n);
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize));
  OPENSSL_cleanse(seed, kSeedSize);
  if (!key) return base::Fail("ed25519: " + TakeOpensslErrors("key generation failed"));
  return key;
}

}  // namespace

base::Result<PemKeyPair> GenerateInsecureKeyPair() {
  base::Result<PkeyPtr> key = generateEd25519();
  if (!key) return base::Fail(key.error());

  X509Ptr cert(X509_new());
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), X509_NAME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> year_one(ASN1_TIME_new(), ASN1_TIME_free);
  if (!cert || !empty || !year_one || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_set_issuer_name(cert.get(), empty.get()) != 1 || X509_set_subject_name(cert.get(), empty.get()) != 1 ||
      ASN1_TIME_set_string(year_one.get(), kYearOne) != 1 || X509_set1_notBefore(cert.get(), year_one.get()) != 1 ||
      X509_set1_notAfter(cert.get(), year_one.get()) != 1 || X509_set_pubkey(cert.get(), key->get()) != 1) {
    return base::Fail("x509: " + TakeOpensslErrors("could not make the certificate"));
  }
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(cert.get(), key->get(), nullptr) <= 0) {
    return base::Fail("x509: " + TakeOpensslErrors("could not sign the certificate"));
  }
  std::string cert_der = EncodeCertificate(cert.get());
  if (cert_der.empty()) return base::Fail("x509: " + TakeOpensslErrors("could not encode the certificate"));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree> p8(EVP_PKEY2PKCS8(key->get()));
  unsigned char* key_der = nullptr;
  int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &key_der) : 0;
  if (key_len <= 0) return base::Fail("pkcs8: " + TakeOpensslErrors("could not encode the private key"));
  std::string key_bytes(reinterpret_cast<char*>(key_der), size_t(key_len));
  OPENSSL_clear_free(key_der, size_t(key_len));

  PemKeyPair pair{EncodePem("CERTIFICATE", cert_der), EncodePem("PRIVATE KEY", key_bytes)};
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  return pair;
}

}  // namespace zembrant::cryptoutil
