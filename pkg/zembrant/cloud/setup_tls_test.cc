#include "pkg/zembrant/cloud/setup_tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "tests/support/files.h"
#include "pkg/common/log/log.h"
#include "tests/support/log_capture.h"
#include "tools/certgen/certgen.h"

namespace zembrant::cloud {
namespace {

class SetupTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Default().SetHandler(std::make_unique<testsupport::RecordCapture>(records_));
    log::Default().SetLevel(log::Level::kDebug);
    ca_ = certgen::NewCA().value();
    client_ = certgen::NewClient(ca_).value();
  }
  void TearDown() override { log::Default().SetHandler(log::NewFallbackHandler()); }
  void configure(bool insecure, const std::string& ca, const std::string& cert, const std::string& key) {
    settings_ = {.insecure = insecure, .ca = ca, .cert = cert, .key = key};
  }

  TLSSettings settings_;
  std::vector<log::Record> records_;
  testsupport::TempDir dir_;
  certgen::Issued ca_;
  certgen::Issued client_;
};

TEST_F(SetupTLSTest, InsecureWarnsOnceAndTouchesNoFile) {
  configure(true, dir_.Path("missing-ca.crt"), dir_.Path("missing.crt"), dir_.Path("missing.key"));
  auto config = SetupTLS(settings_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_FALSE((*config)->verifies_peer());
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, log::Level::kWarn);
  EXPECT_EQ(records_[0].message, "Using insecure TLS configuration, this should be avoided in production environments");
  EXPECT_TRUE(records_[0].fields.empty());
}

TEST_F(SetupTLSTest, ClientProfileComesFromThePathsWithoutAWord) {
  std::string key = dir_.Write("key.key", client_.key_pem);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  configure(false, dir_.Write("ca.crt", ca_.cert_pem), dir_.Write("cert.crt", client_.cert_pem), key);
  auto config = SetupTLS(settings_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_TRUE((*config)->verifies_peer());
  EXPECT_TRUE(records_.empty());
}

TEST_F(SetupTLSTest, AKeyOthersMayReadIsUsedWithOneWarning) {
  for (mode_t mode : {0644, 0640, 0666, 0604}) {
    records_.clear();
    std::string key = dir_.Write("key.key", client_.key_pem);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    configure(false, dir_.Write("ca.crt", ca_.cert_pem), dir_.Write("cert.crt", client_.cert_pem), key);
    auto config = SetupTLS(settings_);
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].level, log::Level::kWarn);
    EXPECT_EQ(records_[0].message, "Private key file is readable by other users");
    EXPECT_EQ(records_[0].fields.at("path").text(), key);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(records_[0].fields.at("mode").text(), octal);
  }
}

TEST_F(SetupTLSTest, ClientProfileErrorsComeBackUnchanged) {
  certgen::Issued other = certgen::NewClient(ca_, "other").value();
  const std::string ca = dir_.Write("ca.crt", ca_.cert_pem);
  const std::string cert = dir_.Write("cert.crt", client_.cert_pem);
  const std::string key = dir_.Write("other.key", other.key_pem);

  configure(false, dir_.Path("nope.crt"), cert, key);
  auto missing = SetupTLS(settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir_.Path("nope.crt") + ": no such file or directory");

  configure(false, ca, cert, key);
  auto mismatched = SetupTLS(settings_);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Text(), "tls: the private key in " + key + " does not match the certificate in " + cert);
  EXPECT_TRUE(records_.empty());
}

}  // namespace
}  // namespace zembrant::cloud
