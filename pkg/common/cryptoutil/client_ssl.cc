#include "pkg/common/cryptoutil/client_ssl.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace zembrant::cryptoutil {

base::Result<SslPtr> NewClientSsl(SSL_CTX* ctx, const std::string& ip, bool verifies_peer) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return base::Fail(TakeOpensslErrors("could not make a TLS session"));
  SSL_set_connect_state(ssl.get());
  // The server name is the IP address, so no server name indication goes
  // out; the certificate check matches the address against the IP SANs.
  if (verifies_peer && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ip.c_str()) != 1) {
    ERR_clear_error();
    return base::Fail("cannot match certificates against " + ip);
  }
  return ssl;
}

}  // namespace zembrant::cryptoutil
