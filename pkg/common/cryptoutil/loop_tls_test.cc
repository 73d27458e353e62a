/*
 * Checks that each LoopTLS builds its own SSL_CTX from a client configuration and that this
 * context is equivalent to the configuration's shared one. Certificates issued for the test are
 * written to files and loaded as a configuration, and three loops then build contexts from it.
 * Helpers reduce a context to comparable values: chains and roots as DER, providers as pointers.
 * Equal DER shows the same content, while different pointers show separate objects.
 */
#include "pkg/common/cryptoutil/loop_tls.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <set>

#include "pkg/common/cryptoutil/key_pair.h"
#include "tests/support/files.h"
#include "tools/certgen/certgen.h"

namespace zembrant::cryptoutil {
namespace {

// The pointers serve as identities: a provider object belongs to one library context, so a key's
// provider tells which context the key lives in.
std::set<const OSSL_PROVIDER*> providersOf(OSSL_LIB_CTX* libctx) {
  std::set<const OSSL_PROVIDER*> out;
  OSSL_PROVIDER_do_all(
      libctx,
      [](OSSL_PROVIDER* p, void* arg) {
        static_cast<std::set<const OSSL_PROVIDER*>*>(arg)->insert(p);
        // A return of 1 keeps the walk going; 0 would stop it at the first provider.
        return 1;
      },
      &out);
  return out;
}

std::string der(X509* cert) { return cert != nullptr ? EncodeCertificate(cert) : ""; }

// The context's own chain, leaf first, as DER.
std::vector<std::string> chainOf(SSL_CTX* ctx) {
  std::vector<std::string> out{der(SSL_CTX_get0_certificate(ctx))};
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx, &chain);
  // The chain is null when the context has only a leaf, hence the test before counting.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) out.push_back(der(sk_X509_value(chain, i)));
  return out;
}

// A set, because the order of certificates within a store does not matter to the comparison.
std::set<std::string> rootsOf(SSL_CTX* ctx) {
  std::set<std::string> out;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Store objects can also be revocation lists, for which this gives null.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) out.insert(der(cert));
  }
  return out;
}

std::set<std::string> pemCertificates(const std::string& pem) {
  std::set<std::string> out;
  for (const X509Ptr& cert : ParseCertificates(pem)) out.insert(der(cert.get()));
  return out;
}

class LoopTLSTest : public ::testing::Test {
 protected:
  std::shared_ptr<const TLSConfig> clientConfig(const certgen::Issued& ca_file, const std::string& chain_pem,
                                                const std::string& key_pem) {
    // A new number for each call keeps the files of several configurations apart in the one
    // directory.
    const std::string n = std::to_string(++files_);
    auto config = ClientTLSConfig(dir_.Write("ca" + n, ca_file.cert_pem), dir_.Write("cert" + n, chain_pem),
                                  dir_.Write("key" + n, key_pem));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the caller checks for null.
    EXPECT_TRUE(config) << config.error().Text();
    return config.value_or(nullptr);
  }

  // What every loop's context of `config` must hold, beside being its own:
  // the configuration's chain and key, the same roots and verification
  // mode, and keys decoded in the loop's library context, never the default.
  void expectSameProfileInEachLoop(const TLSConfig& config) {
    // All three loops live until the end, so no context is freed and its address reused, which
    // would upset the check for distinct pointers.
    LoopTLS loops[3];
    SSL_CTX* shared = config.ssl_ctx();
    // Starts with the shared context because ContextOf falls back to it on failure; the insertion
    // below then fails and exposes the fallback.
    std::set<SSL_CTX*> seen{shared};
    const std::set<const OSSL_PROVIDER*> default_providers = providersOf(nullptr);
    for (LoopTLS& loop : loops) {
      ASSERT_NE(loop.libctx(), nullptr);
      SSL_CTX* ctx = loop.ContextOf(config);
      ASSERT_NE(ctx, nullptr);
      EXPECT_TRUE(seen.insert(ctx).second) << "a context shared with another loop or the default one";
      EXPECT_EQ(loop.ContextOf(config), ctx) << "made again for the same configuration";
      // Separate contexts could still share one certificate store, so the store is checked on its
      // own.
      EXPECT_NE(SSL_CTX_get_cert_store(ctx), SSL_CTX_get_cert_store(shared));

      EXPECT_EQ(chainOf(ctx), chainOf(shared));
      EXPECT_EQ(rootsOf(ctx), rootsOf(shared));
      EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_mode(shared));
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
      EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
      ASSERT_NE(key, nullptr);
      // The key objects differ, so they are compared by value; 1 means equal.
      EXPECT_EQ(EVP_PKEY_eq(key, SSL_CTX_get0_privatekey(shared)), 1);

      const std::set<const OSSL_PROVIDER*> own = providersOf(loop.libctx());
      // The private key and the public key inside the leaf are decoded separately, so either could
      // end up in the wrong context.
      for (EVP_PKEY* k : {key, X509_get0_pubkey(SSL_CTX_get0_certificate(ctx))}) {
        EXPECT_TRUE(own.contains(EVP_PKEY_get0_provider(k))) << "a key outside the loop's library context";
        EXPECT_FALSE(default_providers.contains(EVP_PKEY_get0_provider(k)));
      }
    }
  }

  testsupport::TempDir dir_;
  int files_ = 0;
};

TEST_F(LoopTLSTest, EveryLoopDecodesTheClientProfileIntoItsOwnContext) {
  certgen::Issued ca = certgen::NewCA().value();
  certgen::Options o;
  o.common_name = "intermediate";
  o.is_ca = true;
  certgen::Issued intermediate = certgen::Issue(o, &ca).value();
  // The cases vary the key's algorithm and its PEM form; the last one also adds an intermediate,
  // so that a chain longer than the leaf is copied.
  struct Case {
    const char* name;
    certgen::KeyType type;
    certgen::KeyFormat format;
    bool through_intermediate;
  } cases[] = {
      {"ecdsa-pkcs8", certgen::KeyType::kEcdsaP256, certgen::KeyFormat::kPkcs8, false},
      {"ecdsa-sec1", certgen::KeyType::kEcdsaP256, certgen::KeyFormat::kTraditional, false},
      {"rsa-pkcs1", certgen::KeyType::kRsa2048, certgen::KeyFormat::kTraditional, false},
      {"ed25519", certgen::KeyType::kEd25519, certgen::KeyFormat::kPkcs8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    certgen::Options client;
    client.common_name = c.name;
    client.usage = certgen::Usage::kClient;
    client.key_type = c.type;
    client.key_format = c.format;
    certgen::Issued leaf = certgen::Issue(client, c.through_intermediate ? &intermediate : &ca).value();
    // Leaf first, then its issuer, as ParseKeyPair expects.
    std::string chain = leaf.cert_pem + (c.through_intermediate ? intermediate.cert_pem : "");
    auto config = clientConfig(ca, chain, leaf.key_pem);
    ASSERT_NE(config, nullptr);
    // Only the CA is a root; the intermediate must appear in the chain alone.
    EXPECT_EQ(rootsOf(config->ssl_ctx()), pemCertificates(ca.cert_pem));
    EXPECT_EQ(chainOf(config->ssl_ctx()).size(), c.through_intermediate ? 2u : 1u);
    expectSameProfileInEachLoop(*config);
  }
}

TEST_F(LoopTLSTest, EveryLoopPresentsTheInsecureProfilesOneCertificate) {
  auto config = InsecureTLSConfig().value();
  EXPECT_EQ(rootsOf(config->ssl_ctx()), std::set<std::string>{});
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->ssl_ctx()), SSL_VERIFY_NONE);
  // Equal chains here mean that the loops reuse the configuration's certificate instead of each
  // making a new one.
  expectSameProfileInEachLoop(*config);
}

TEST_F(LoopTLSTest, EachConfigurationGetsItsOwnContextInALoop) {
  LoopTLS loop;
  auto first = InsecureTLSConfig().value();
  auto second = InsecureTLSConfig().value();
  SSL_CTX* a = loop.ContextOf(*first);
  SSL_CTX* b = loop.ContextOf(*second);
  EXPECT_NE(a, b);
  // Two insecure configurations carry different certificates, so a mix-up between them would show.
  EXPECT_NE(chainOf(a), chainOf(b));
  EXPECT_EQ(chainOf(a), chainOf(first->ssl_ctx()));
  EXPECT_EQ(chainOf(b), chainOf(second->ssl_ctx()));
  // Adding the second configuration must not displace the first, as two are well below the loop's
  // limit of eight.
  EXPECT_EQ(loop.ContextOf(*first), a);
}

}  // namespace
}  // namespace zembrant::cryptoutil
