/*
 * Drains OpenSSL's error queue into one message and fills certificate caches ahead of sharing.
 */
#include "pkg/common/cryptoutil/ossl.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace zembrant::cryptoutil {

std::string TakeOpensslErrors(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string one = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    // Skips a reason whose text already appears, even inside a longer one.
    if (text.find(one) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += one;
  }
  return text.empty() ? fallback : text;
}

// Purpose -1 checks nothing and only fills the cache.
void FillExtensionCache(X509* cert) { (void)X509_check_purpose(cert, -1, 0); }

}  // namespace zembrant::cryptoutil
