#include "pkg/common/cryptoutil/server_tls.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/read_file.h"
#include "pkg/common/cryptoutil/tls_context.h"

namespace zembrant::cryptoutil {
namespace {

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return out;
}

PeerIdentity identityOf(X509* cert) {
  PeerIdentity id;
  if (cert == nullptr) return id;
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) id.common_name = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    switch (name->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI:
        id.alt_names.push_back(asn1Text(name->d.ia5));
        break;
      case GEN_IPADD: {
        char text[INET6_ADDRSTRLEN] = "";
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
        if (family != 0 && inet_ntop(family, ip->data, text, sizeof text) != nullptr) id.alt_names.push_back(text);
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return id;
}

}  // namespace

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

std::string PeerIdentity::Display() const {
  if (!common_name.empty()) return common_name;
  if (!alt_names.empty()) return alt_names.front();
  return "-";
}

bool PeerIdentity::Matches(const std::string& name) const {
  if (!common_name.empty() && name == common_name) return true;
  for (const std::string& alt : alt_names) {
    if (name == alt) return true;
  }
  return false;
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
  AcceptedStream out{std::move(stream), identityOf(cert)};
  return out;
}

}  // namespace zembrant::cryptoutil
