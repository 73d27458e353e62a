#pragma once

#include <string>
#include <vector>

struct ssl_st;
struct x509_st;

namespace zembrant::cryptoutil {

// One name a certificate gives its subject, with the kind of name it is.
struct PeerName {
  enum class Kind { kCommonName, kDns, kEmail, kUri, kIp };
  Kind kind = Kind::kCommonName;
  std::string value;  // UTF-8; IP addresses as text
};

// The subject's (first) common name, then the subject alternative names
// of kinds DNS, e-mail, URI and IP address, in the certificate's order.
std::vector<PeerName> CertificateNames(const x509_st* cert);

// The names of the peer's certificate after a handshake on `ssl` (none
// without one).
std::vector<PeerName> PeerNames(const ssl_st* ssl);

}  // namespace zembrant::cryptoutil
