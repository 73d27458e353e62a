#include "pkg/common/cryptoutil/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "pkg/common/cryptoutil/self_signed.h"
#include "pkg/common/cryptoutil/verify_note.h"

namespace zembrant::cryptoutil {
namespace {

// Only TLS 1.3 is enabled, so this list of older suites never reaches the
// wire; it is kept to the one ChaCha20-Poly1305 entry all the same.
constexpr const char* kLegacyCipherList = "ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519";

// Sends the client certificate only when the server's request admits it:
// when the server names acceptable authorities, one certificate of the
// chain must be issued by one of them; otherwise an empty Certificate
// message goes out. (The signature algorithm check is OpenSSL's own.)
int selectClientCertificate(SSL* ssl, void*) {
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  X509* leaf = SSL_get_certificate(ssl);
  if (names == nullptr || sk_X509_NAME_num(names) == 0 || leaf == nullptr) return 1;
  STACK_OF(X509)* chain = nullptr;
  SSL_get0_chain_certs(ssl, &chain);
  auto issuedByNamed = [names](X509* cert) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(names, i)) == 0) return true;
    }
    return false;
  };
  bool admitted = issuedByNamed(leaf);
  for (int i = 0; !admitted && chain != nullptr && i < sk_X509_num(chain); ++i) {
    admitted = issuedByNamed(sk_X509_value(chain, i));
  }
  if (!admitted) SSL_certs_clear(ssl);
  return 1;
}

base::Result<SslCtxPtr> newContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kLegacyCipherList) != 1) {
    return base::Fail("tls: " + TakeOpensslErrors("could not make the TLS configuration"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Send exactly the configured chain, never CAs found in the trust store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cert_cb(ctx.get(), selectClientCertificate, nullptr);
  return ctx;
}

base::Status useKeyPair(SSL_CTX* ctx, KeyPair pair) {
  FillExtensionCache(pair.leaf.get());
  for (X509Ptr& cert : pair.chain) FillExtensionCache(cert.get());
  if (SSL_CTX_use_certificate(ctx, pair.leaf.get()) != 1) {
    return base::Fail("tls: " + TakeOpensslErrors("could not use the certificate"));
  }
  for (X509Ptr& cert : pair.chain) {
    if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return base::Fail("tls: " + TakeOpensslErrors("could not use a chain certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::Fail("tls: " + TakeOpensslErrors("the private key does not match the certificate"));
  }
  return base::Ok();
}

}  // namespace

TlsConfig::TlsConfig(ssl_ctx_st* ctx, bool verifies_peer) : ctx_(ctx), verifies_peer_(verifies_peer) {}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<const TlsConfig>> ClientTLSConfig(const std::string& ca, const std::string& cert,
                                                               const std::string& key) {
  base::Result<std::string> ca_pem = ReadFile(ca);
  if (!ca_pem) return base::Fail(ca_pem.error());

  base::Result<SslCtxPtr> ctx = newContext();
  if (!ctx) return base::Fail(ctx.error());

  // The roots are exactly the CA file's certificates: the system's store is
  // never loaded. Any certificate of the file may end a chain.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  for (X509Ptr& root : ParseCertificates(*ca_pem)) {
    FillExtensionCache(root.get());
    if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();  // a duplicate
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  base::Result<std::string> cert_pem = ReadFile(cert);
  if (!cert_pem) return base::Fail(cert_pem.error());
  base::Result<std::string> key_pem = ReadFile(key);
  if (!key_pem) return base::Fail(key_pem.error());
  base::Result<KeyPair> pair = ParseKeyPair(*cert_pem, *key_pem, cert, key);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!pair) return base::Fail(pair.error());
  if (base::Status used = useKeyPair(ctx->get(), std::move(*pair)); !used) return base::Fail(used.error());

  SSL_CTX_set_purpose(ctx->get(), X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, VerifyNoteCallback);
  return std::make_shared<const TlsConfig>(ctx->release(), true);
}

base::Result<std::shared_ptr<const TlsConfig>> InsecureTLSConfig() {
  base::Result<PemKeyPair> generated = GenerateInsecureKeyPair();
  if (!generated) return base::Fail(generated.error());
  base::Result<KeyPair> pair =
      ParseKeyPair(generated->cert_pem, generated->key_pem, "the generated certificate", "the generated key");
  OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
  if (!pair) return base::Fail(pair.error());

  base::Result<SslCtxPtr> ctx = newContext();
  if (!ctx) return base::Fail(ctx.error());
  if (base::Status used = useKeyPair(ctx->get(), std::move(*pair)); !used) return base::Fail(used.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  return std::make_shared<const TlsConfig>(ctx->release(), false);
}

}  // namespace zembrant::cryptoutil
