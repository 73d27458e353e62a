#include "pkg/common/cryptoutil/pem.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zembrant::cryptoutil
