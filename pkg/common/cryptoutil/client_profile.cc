#include "pkg/common/cryptoutil/client_profile.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/tls_context.h"
#include "pkg/common/cryptoutil/verify_note.h"

namespace zembrant::cryptoutil {
namespace {

// Only TLS 1.3 is enabled, so this list of older suites never reaches the
// wire; it is kept to the one ChaCha20-Poly1305 entry all the same.
constexpr const char* kLegacyCipherList = "ECDHE-ECDSA-CHACHA20-POLY1305";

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

}  // namespace

base::Result<SslCtxPtr> NewClientContext(const ClientProfile& profile, OSSL_LIB_CTX* libctx) {
  base::Result<SslCtxPtr> ctx = NewTLS13Context(TLSSide::kClient, libctx);
  if (!ctx) return ctx;
  if (SSL_CTX_set_cipher_list(ctx->get(), kLegacyCipherList) != 1) {
    return base::Fail("tls: " + TakeOpensslErrors("could not make the TLS configuration"));
  }
  SSL_CTX_set_cert_cb(ctx->get(), selectClientCertificate, nullptr);

  if (profile.verifies_peer) {
    // The roots are exactly the profile's: the system's store is never
    // loaded. Any certificate of the CA file may end a chain.
    std::vector<X509Ptr> roots;
    for (const std::string& der : profile.roots) {
      X509Ptr root = DecodeCertificate(der, libctx);
      if (!root) return base::Fail("x509: " + TakeOpensslErrors("could not decode a CA certificate"));
      roots.push_back(std::move(root));
    }
    AddTrustRoots(ctx->get(), roots);
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx->get()), X509_V_FLAG_PARTIAL_CHAIN);
  }

  base::Result<KeyPair> pair = DecodeKeyPair(profile.key_pair, libctx);
  if (!pair) return base::Fail(pair.error());
  if (base::Status used = UseKeyPair(ctx->get(), std::move(*pair)); !used) return base::Fail(used.error());

  if (profile.verifies_peer) {
    SSL_CTX_set_purpose(ctx->get(), X509_PURPOSE_SSL_SERVER);
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, VerifyNoteCallback);
  } else {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

}  // namespace zembrant::cryptoutil
