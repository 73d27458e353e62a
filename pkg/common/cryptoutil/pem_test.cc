#include "pkg/common/cryptoutil/pem.h"

#include <gtest/gtest.h>

#include "tools/certgen/certgen.h"

namespace zembrant::cryptoutil {
namespace {

TEST(PemTest, RoundTripsEveryLength) {
  std::string der;
  for (int n = 0; n < 200; ++n) {
    std::vector<PemBlock> blocks = DecodePemBlocks(EncodePem("THING", der));
    ASSERT_EQ(blocks.size(), 1u) << n;
    EXPECT_EQ(blocks[0].type, "THING");
    EXPECT_FALSE(blocks[0].has_headers);
    EXPECT_EQ(blocks[0].der, der) << n;
    der.push_back(char(n * 37 + 1));
  }
}

TEST(PemTest, EncodesLinesOf64) {
  std::string pem = EncodePem("X", std::string(61, '\xff'));
  EXPECT_EQ(pem,
            "-----BEGIN X-----\n"
            "////////////////////////////////////////////////////////////////\n"
            "/////////////////w==\n"
            "-----END X-----\n");
}

TEST(PemTest, FindsBlocksAmongOtherTextAndSkipsMalformedOnes) {
  const std::string text =
      "Bag Attributes: something\r\n"
      "-----BEGIN CERTIFICATE-----\r\n"
      "AQID\r\n"
      "-----END CERTIFICATE-----\r\n"
      "-----BEGIN CERTIFICATE-----\n"
      "not base64 !!\n"
      "-----END CERTIFICATE-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00\n"
      "\n"
      "BAUG\n"
      "-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN A-----\n"
      "BwgJ\n"
      "-----END B-----\n"
      "  -----BEGIN INDENTED-----\n"
      "-----BEGIN LAST-----\n"
      "Cg==\n"
      "-----END LAST-----";
  std::vector<PemBlock> blocks = DecodePemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der, "\x01\x02\x03");
  EXPECT_EQ(blocks[1].type, "RSA PRIVATE KEY");
  EXPECT_TRUE(blocks[1].has_headers);
  EXPECT_EQ(blocks[1].der, "\x04\x05\x06");
  EXPECT_EQ(blocks[2].type, "LAST");
  EXPECT_EQ(blocks[2].der, "\n");
}

TEST(PemTest, TruncatedOrEmptyInputHasNoBlocks) {
  const std::string whole = EncodePem("CERTIFICATE", "0123456789abcdef");
  for (size_t cut = 0; cut + 1 < whole.size(); ++cut) {
    EXPECT_TRUE(DecodePemBlocks(whole.substr(0, cut)).empty()) << cut;
  }
  EXPECT_TRUE(DecodePemBlocks("").empty());
  EXPECT_TRUE(DecodePemBlocks(std::string("\0\xff\xfe binary", 10)).empty());
}

TEST(PemTest, TellsWhetherTextHoldsAUsableCertificate) {
  auto ca = certgen::NewCA();
  ASSERT_TRUE(ca.has_value());
  const std::string& cert = ca->cert_pem;
  std::string with_headers = cert;
  with_headers.insert(with_headers.find('\n') + 1, "Comment: x\n\n");
  std::string broken_body = EncodePem("CERTIFICATE", "not a certificate");
  struct Case {
    std::string name;
    std::string text;
    bool usable;
  } cases[] = {
      {"empty", "", false},
      {"a host name", "web-1\n", false},
      {"a private key alone", ca->key_pem, false},
      {"a certificate block with headers", with_headers, false},
      {"a certificate block that is not X.509", broken_body, false},
      {"a certificate", cert, true},
      {"a key, then a certificate", ca->key_pem + cert, true},
      {"a broken block, then a certificate", broken_body + cert, true},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsUsableCertificate(c.text), c.usable) << c.name;
}

}  // namespace
}  // namespace zembrant::cryptoutil
