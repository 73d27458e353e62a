/*
 * Builds certificates in memory and checks which names come out, of which kind and in which order,
 * including when there are none.
 */
#include "pkg/common/cryptoutil/peer_names.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace zembrant::cryptoutil {
namespace {

using Kind = PeerName::Kind;

// An unsigned certificate: only its names are read.
X509* certificate(const char* cn, const char* sans) {
  X509* cert = X509_new();
  if (cn != nullptr) {
    // The -1 values take the length from the terminator and append the entry at the end.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  }
  if (sans != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans);
    EXPECT_NE(ext, nullptr);
    // Adds a copy, so `ext` is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  return cert;
}

TEST(PeerNamesTest, CommonNameThenEveryAlternativeNameWithItsKind) {
  // "IP:::1" is the prefix "IP:" followed by the address "::1". The otherName entry is of a kind
  // that is not collected, so six names are expected.
  X509* cert = certificate("evil", "DNS:operator,email:ops@example.org,URI:spiffe://fleet/ops,IP:10.0.0.7,IP:::1,"
                                   "otherName:1.2.3.4;UTF8:ignored");
  std::vector<PeerName> names = CertificateNames(cert);
  // Freed before the checks, as the names hold their own strings.
  X509_free(cert);
  struct Want {
    Kind kind;
    std::string value;
  } want[] = {{Kind::kCommonName, "evil"}, {Kind::kDns, "operator"}, {Kind::kEmail, "ops@example.org"},
              {Kind::kUri, "spiffe://fleet/ops"}, {Kind::kIp, "10.0.0.7"}, {Kind::kIp, "::1"}};
  // ASSERT, because the loop below indexes `want` by the size of `names`.
  ASSERT_EQ(names.size(), std::size(want));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].kind, want[i].kind) << i;
    EXPECT_EQ(names[i].value, want[i].value) << i;
  }
}

TEST(PeerNamesTest, NoNamesAtAll) {
  X509* cert = certificate(nullptr, nullptr);
  EXPECT_TRUE(CertificateNames(cert).empty());
  X509_free(cert);
  EXPECT_TRUE(CertificateNames(nullptr).empty());
  EXPECT_TRUE(PeerNames(nullptr).empty());
}

}  // namespace
}  // namespace zembrant::cryptoutil
