/*
 * Collects the names in a certificate as text tagged by kind. PeerNames fetches the certificate
 * from a session and hands it to CertificateNames, which reads the subject and then the
 * alternative names. Null input gives an empty list at either entry.
 */
#include "pkg/common/cryptoutil/peer_names.h"

#include <arpa/inet.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zembrant::cryptoutil {
namespace {

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  // Built from the length, so an embedded zero byte does not cut the name short.
  std::string out(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::vector<PeerName> CertificateNames(const x509_st* cert) {
  std::vector<PeerName> out;
  if (cert == nullptr) return out;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Starting from -1 finds the first common name; later ones are ignored.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    std::string cn = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (!cn.empty()) out.push_back({PeerName::Kind::kCommonName, std::move(cn)});
  }
  // A decoded copy owned here and freed below; null when the extension is absent.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    switch (name->type) {
      case GEN_DNS:
        out.push_back({PeerName::Kind::kDns, asn1Text(name->d.ia5)});
        break;
      case GEN_EMAIL:
        out.push_back({PeerName::Kind::kEmail, asn1Text(name->d.ia5)});
        break;
      case GEN_URI:
        out.push_back({PeerName::Kind::kUri, asn1Text(name->d.ia5)});
        break;
      case GEN_IPADD: {
        char text[INET6_ADDRSTRLEN] = "";
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        // 4 bytes mean IPv4 and 16 mean IPv6; an address of another length is left out.
        int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
        if (family != 0 && inet_ntop(family, ip->data, text, sizeof text) != nullptr) {
          out.push_back({PeerName::Kind::kIp, text});
        }
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<PeerName> PeerNames(const ssl_st* ssl) {
  if (ssl == nullptr) return {};
  // The get0 call lends the certificate without a new reference, so nothing is freed here.
  return CertificateNames(SSL_get0_peer_certificate(ssl));
}

}  // namespace zembrant::cryptoutil
