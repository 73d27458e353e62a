#pragma once

// Owning handles for the OpenSSL objects this library keeps. Internal to
// cryptoutil and its tools; the public headers keep OpenSSL types out.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zembrant::cryptoutil {

struct OsslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};

using X509Ptr = std::unique_ptr<X509, OsslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree>;
using SslPtr = std::unique_ptr<SSL, OsslFree>;
using BioPtr = std::unique_ptr<BIO, OsslFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslFree>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OsslFree>;

// The texts of every error queued on this thread by OpenSSL, oldest first,
// joined by "; ", or `fallback` when the queue is empty. Clears the queue.
std::string TakeOpensslErrors(const std::string& fallback);

// OpenSSL fills a certificate's extension cache on first use, after a check
// of its flags that takes no lock. Called on every certificate of a context
// before the context is shared between threads, so that concurrent
// handshakes only ever read the cache.
void FillExtensionCache(X509* cert);

}  // namespace zembrant::cryptoutil
