/*
 * Builds X.509 certificates with OpenSSL and returns each one with its new private key as PEM
 * text. Issue does the work: it makes a key, parses the issuer's PEM if one is given, fills in
 * names, validity and extensions, then signs and encodes. NewCA, NewAgent and NewClient only
 * choose the options for it. No state is kept between calls; a CA is passed back in as the PEM
 * pair an earlier call returned, so it has to be issued first.
 */
#include "tools/certgen/certgen.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/ossl.h"

namespace zembrant::certgen {
namespace {

using cryptoutil::BioPtr;
using cryptoutil::PkeyPtr;
using cryptoutil::X509Ptr;

base::Error sslError(const std::string& what) {
  return base::Error("certgen: " + what + ": " + cryptoutil::TakeOpensslErrors("failed"));
}

// Null means failure, which Issue checks for; the return after the switch covers a value outside
// the enum.
PkeyPtr generate(KeyType type) {
  switch (type) {
    case KeyType::kEcdsaP256:
      return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyType::kRsa2048:
      // The key size is read from variable arguments as a size_t, so a plain int literal would
      // have the wrong type here.
      return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case KeyType::kEd25519:
      return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The pointer leads into the BIO's own buffer, so the text is copied out while the BIO is still
// alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(len > 0 ? len : 0));
}

}  // namespace

base::Result<Issued> Issue(const Options& options, const Issued* issuer) {
  PkeyPtr key = generate(options.key_type);
  if (!key) return base::Fail(sslError("key generation"));

  X509Ptr issuer_cert;
  PkeyPtr issuer_key;
  if (issuer != nullptr) {
    BioPtr cert_bio(BIO_new_mem_buf(issuer->cert_pem.data(), int(issuer->cert_pem.size())));
    BioPtr key_bio(BIO_new_mem_buf(issuer->key_pem.data(), int(issuer->key_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    issuer_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!issuer_cert || !issuer_key) return base::Fail(sslError("reading the issuer"));
  }

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 DER bytes: a first byte of 0xff becomes 0x7f,
  // while 0xff itself would need a zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!options.common_name.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  }
  // A self-signed certificate names its own subject as issuer, and the name is copied here, so the
  // subject must be complete by now.
  X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert.get()) : subject);
  // Both offsets are seconds from now. The default start of -3600 lets a peer whose clock is up to
  // an hour behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(options.not_after.count()));
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The order matters: "hash" is computed from the public key set above, and a self-signed
  // certificate takes its authority key identifier from the subject key identifier added here.
  // After the first failure, `ok` skips the remaining extensions.
  bool ok = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  ok = ok && addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (options.is_ca) {
    ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    // RSA key exchange in TLS 1.2 and earlier encrypts to the certificate's key, hence
    // keyEncipherment; the other key types only sign.
    ok = ok && addExtension(cert.get(), &ctx, NID_key_usage,
                            options.key_type == KeyType::kRsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                                  : "critical,digitalSignature");
  }
  switch (options.usage) {
    case Usage::kAny:
      break;
    case Usage::kServer:
      ok = ok && addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
      break;
    case Usage::kClient:
      ok = ok && addExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
      break;
    case Usage::kServerAndClient:
      ok = ok && addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
      break;
  }
  if (!options.ip_sans.empty()) {
    std::string sans;
    // Two addresses a and b give "IP:a,IP:b".
    for (const std::string& ip : options.ip_sans) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
    ok = ok && addExtension(cert.get(), &ctx, NID_subject_alt_name, sans);
  }
  if (!ok) return base::Fail(sslError("extensions"));

  EVP_PKEY* signer = issuer_key ? issuer_key.get() : key.get();
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it. The signer's key decides,
  // so an ECDSA certificate under an Ed25519 CA gets null too.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), signer, md) <= 0) return base::Fail(sslError("signing"));

  BioPtr cert_out(BIO_new(BIO_s_mem()));
  BioPtr key_out(BIO_new(BIO_s_mem()));
  bool written = PEM_write_bio_X509(cert_out.get(), cert.get()) == 1;
  // Ed25519 has no traditional form, so it is written as PKCS #8 whichever format was asked for.
  // No cipher is passed, so the key is written unencrypted.
  if (options.key_format == KeyFormat::kTraditional && options.key_type != KeyType::kEd25519) {
    written = written && PEM_write_bio_PrivateKey_traditional(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                              nullptr) == 1;
  } else {
    written = written && PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  if (!written) return base::Fail(sslError("encoding"));
  return Issued{bioText(cert_out.get()), bioText(key_out.get())};
}

base::Result<Issued> NewCA(const std::string& name) {
  Options options;
  options.common_name = name;
  options.is_ca = true;
  // 1825 days, against the 365 a leaf gets by default, so a CA can outlive the certificates it
  // signs.
  options.not_after = std::chrono::hours(24 * 365 * 5);
  return Issue(options);
}

base::Result<Issued> NewAgent(const Issued& ca, const std::vector<std::string>& ips) {
  Options options;
  options.common_name = "zembrant test agent";
  options.ip_sans = ips;
  options.usage = Usage::kServer;
  return Issue(options, &ca);
}

base::Result<Issued> NewClient(const Issued& ca, const std::string& name) {
  Options options;
  options.common_name = name;
  options.usage = Usage::kClient;
  return Issue(options, &ca);
}

}  // namespace zembrant::certgen
