#include "pkg/common/cryptoutil/loop_tls.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "pkg/common/cryptoutil/client_ssl.h"

namespace zembrant::cryptoutil {

LoopTLS::LoopTLS() : libctx_(OSSL_LIB_CTX_new()) {
  // The default provider, as libcrypto's own context has it; loaded now so
  // that no handshake activates it.
  if (libctx_ != nullptr) provider_ = OSSL_PROVIDER_load(libctx_, "default");
  if (provider_ == nullptr) {
    OSSL_LIB_CTX_free(libctx_);
    libctx_ = nullptr;
  }
  ERR_clear_error();
}

LoopTLS::~LoopTLS() {
  for (Made& m : made_) SSL_CTX_free(m.ctx);
  made_.clear();
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  OSSL_LIB_CTX_free(libctx_);
}

base::Result<std::unique_ptr<TLSSession>> LoopTLS::NewClientSession(const TLSConfig& config, const std::string& ip) {
  base::Result<SslPtr> ssl = NewClientSsl(ContextOf(config), ip, config.verifies_peer());
  if (!ssl) return base::Fail(ssl.error());
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl->get(), SSL_MODE_RELEASE_BUFFERS);
  return std::make_unique<TLSSession>(ssl->release(), ip);
}

SSL_CTX* LoopTLS::ContextOf(const TLSConfig& config) {
  for (const Made& m : made_) {
    if (m.config_id == config.id()) return m.ctx != nullptr ? m.ctx : config.ssl_ctx();
  }
  if (libctx_ == nullptr) return config.ssl_ctx();
  SSL_CTX* ctx = config.NewContextIn(libctx_);
  ERR_clear_error();
  if (made_.size() == kMostConfigs) {
    SSL_CTX_free(made_.front().ctx);
    made_.erase(made_.begin());
  }
  made_.push_back({config.id(), ctx});
  // A context that could not be made is not tried again for every dial.
  return ctx != nullptr ? ctx : config.ssl_ctx();
}

}  // namespace zembrant::cryptoutil
