#include "pkg/common/cryptoutil/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>


namespace zembrant::cryptoutil {

base::Result<SslCtxPtr> NewTLS13Context(TLSSide side, OSSL_LIB_CTX* libctx) {
  const bool server = side == TLSSide::kServer;
  SslCtxPtr ctx(SSL_CTX_new_ex(libctx, nullptr, server ? TLS_server_method() : TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519") != 1) {
    return base::Fail("tls: " + TakeOpensslErrors(server ? "could not make the TLS server configuration"
                                                         : "could not make the TLS configuration"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // TLS 1.3 servers send tickets unless told not to, whatever the option.
  if (server) SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  return ctx;
}

void AddTrustRoots(SSL_CTX* ctx, const std::vector<X509Ptr>& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& root : roots) {
    FillExtensionCache(root.get());
    if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();  // a duplicate
  }
}

base::Status UseKeyPair(SSL_CTX* ctx, KeyPair pair) {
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

base::Status UseKeyPairFiles(SSL_CTX* ctx, const std::string& cert, const std::string& key) {
  base::Result<KeyPair> pair = ReadKeyPairFiles(cert, key);
  if (!pair) return base::Fail(pair.error());
  return UseKeyPair(ctx, std::move(*pair));
}

}  // namespace zembrant::cryptoutil
