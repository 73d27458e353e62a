#include "pkg/common/cryptoutil/tls.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/common/cryptoutil/client_profile.h"
#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "pkg/common/cryptoutil/self_signed.h"

namespace zembrant::cryptoutil {
namespace {

uint64_t nextConfigId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

base::Result<std::shared_ptr<const TLSConfig>> configFrom(std::unique_ptr<ClientProfile> profile, KeyPair pair) {
  base::Result<KeyPairDer> der = EncodeKeyPair(pair);
  if (!der) return base::Fail(der.error());
  profile->key_pair = std::move(*der);
  base::Result<SslCtxPtr> ctx = NewClientContext(*profile, nullptr);
  if (!ctx) return base::Fail(ctx.error());
  return std::make_shared<const TLSConfig>(std::move(profile), ctx->release());
}

}  // namespace

TLSConfig::TLSConfig(std::unique_ptr<const ClientProfile> profile, ssl_ctx_st* ctx)
    : profile_(std::move(profile)), ctx_(ctx), verifies_peer_(profile_->verifies_peer), id_(nextConfigId()) {}

TLSConfig::~TLSConfig() { SSL_CTX_free(ctx_); }

ssl_ctx_st* TLSConfig::NewContextIn(ossl_lib_ctx_st* libctx) const {
  base::Result<SslCtxPtr> ctx = NewClientContext(*profile_, libctx);
  return ctx ? ctx->release() : nullptr;
}

base::Result<std::shared_ptr<const TLSConfig>> ClientTLSConfig(const std::string& ca, const std::string& cert,
                                                               const std::string& key) {
  base::Result<std::string> ca_pem = ReadFile(ca);
  if (!ca_pem) return base::Fail(ca_pem.error());
  base::Result<KeyPair> pair = ReadKeyPairFiles(cert, key);
  if (!pair) return base::Fail(pair.error());

  auto profile = std::make_unique<ClientProfile>();
  profile->verifies_peer = true;
  for (const X509Ptr& root : ParseCertificates(*ca_pem)) {
    std::string der = EncodeCertificate(root.get());
    if (!der.empty()) profile->roots.push_back(std::move(der));
  }
  ERR_clear_error();
  return configFrom(std::move(profile), std::move(*pair));
}

base::Result<std::shared_ptr<const TLSConfig>> InsecureTLSConfig() {
  base::Result<PemKeyPair> generated = GenerateInsecureKeyPair();
  if (!generated) return base::Fail(generated.error());
  base::Result<KeyPair> pair =
      ParseKeyPair(generated->cert_pem, generated->key_pem, "the generated certificate", "the generated key");
  OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
  if (!pair) return base::Fail(pair.error());
  return configFrom(std::make_unique<ClientProfile>(), std::move(*pair));
}

}  // namespace zembrant::cryptoutil
