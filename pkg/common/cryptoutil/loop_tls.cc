#include "pkg/common/cryptoutil/loop_tls.h"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace zembrant::cryptoutil {

LoopTLS::LoopTLS() : libctx_(OSSL_LIB_CTX_new()) {
  // The default provider, as libcrypto's own context has it; loaded now so
  // that no handshake activates it.
  if (libctx_) provider_ = OSSL_PROVIDER_load(libctx_.get(), "default");
  if (provider_ == nullptr) libctx_.reset();
  ERR_clear_error();
}

LoopTLS::~LoopTLS() {
  made_.clear();
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
}

SSL_CTX* LoopTLS::ContextOf(const TLSConfig& config) {
  for (const Made& m : made_) {
    if (m.config_id == config.id()) return m.ctx ? m.ctx.get() : config.ssl_ctx();
  }
  if (!libctx_) return config.ssl_ctx();
  SslCtxPtr ctx(config.NewContextIn(libctx_.get()));
  ERR_clear_error();
  if (made_.size() == kMostConfigs) made_.erase(made_.begin());
  made_.push_back({config.id(), std::move(ctx)});
  // A context that could not be made is not tried again for every dial.
  return made_.back().ctx ? made_.back().ctx.get() : config.ssl_ctx();
}

}  // namespace zembrant::cryptoutil
