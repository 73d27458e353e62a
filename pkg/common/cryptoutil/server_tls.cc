#include "pkg/common/cryptoutil/server_tls.h"

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "pkg/common/cryptoutil/tls_context.h"

namespace zembrant::cryptoutil {
TLSServerConfig::TLSServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<const TLSServerConfig>> ServerTLSConfig(const std::string& ca, const std::string& cert,
                                                                     const std::string& key) {
  base::Result<std::string> ca_pem = ReadFile(ca);
  if (!ca_pem) return base::Fail(ca_pem.error());
  std::vector<X509Ptr> roots = ParseCertificates(*ca_pem);
  if (roots.empty()) return base::Fail(ca + ": no certificate in the CA file");

  base::Result<SslCtxPtr> ctx = NewTLS13Context(TLSSide::kServer);
  if (!ctx) return base::Fail(ctx.error());

  // Client certificates chain to exactly these roots, and the request names
  // them as the acceptable authorities (the tool sends its certificate only
  // when its issuer is among them).
  AddTrustRoots(ctx->get(), roots);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const X509Ptr& root : roots) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(root.get())));
  SSL_CTX_set_client_CA_list(ctx->get(), names);

  if (base::Status used = UseKeyPairFiles(ctx->get(), cert, key); !used) return base::Fail(used.error());

  SSL_CTX_set_purpose(ctx->get(), X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  ERR_clear_error();
  return std::make_shared<const TLSServerConfig>(ctx->release());
}

base::Result<AcceptedStream> AcceptTLS(int fd, const TLSServerConfig& config, std::string peer,
                                       std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = SSL_new(config.ssl_ctx());
  if (ssl == nullptr) {
    ::close(fd);
    return base::Fail("tls: " + TakeOpensslErrors("cannot make a TLS connection"));
  }
  SSL_set_accept_state(ssl);
  auto stream = std::make_unique<TLSStream>(fd, ssl, std::move(peer), "");
  if (base::Status shook = stream->Handshake(deadline); !shook) {
    (void)stream->Close();
    return base::Fail(shook.error());
  }
  // The handshake only ends with a certificate that passed verification.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
    (void)stream->Close();
    return base::Fail("no verified client certificate");
  }
  AcceptedStream out{std::move(stream)};
  return out;
}

}  // namespace zembrant::cryptoutil
