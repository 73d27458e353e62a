/*
 * Tests the client and insecure TLS configurations, together with the PEM parsing and key
 * generation beneath them. The fixture issues a CA and a client certificate and writes them to a
 * temporary directory; its tests then vary one input at a time and load the files through
 * ClientTLSConfig. Nothing here opens a connection: the checks cover which files load, the exact
 * error text when they don't, and the fields of a generated certificate.
 */
#include "pkg/common/cryptoutil/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/common/cryptoutil/key_pair.h"
#include "pkg/common/cryptoutil/ossl.h"
#include "pkg/common/cryptoutil/pem.h"
#include "pkg/common/cryptoutil/self_signed.h"
#include "tests/support/files.h"
#include "tools/certgen/certgen.h"

namespace zembrant::cryptoutil {
namespace {

// Issues a certificate and reports a failure without stopping the test: the caller then gets an
// empty Issued, whose empty PEM texts make its later checks fail. The error text is read only when
// the expectation fails.
certgen::Issued mustIssue(const certgen::Options& options, const certgen::Issued* issuer) {
  base::Result<certgen::Issued> issued = certgen::Issue(options, issuer);
  EXPECT_TRUE(issued) << issued.error().Text();
  return issued.value_or(certgen::Issued{});
}

// Parses the first certificate in `pem`, or gives null when there is none that parses. The BIO
// reads the string in place, so `pem` must outlive it; the returned certificate is independent of
// both.
X509Ptr parsePem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Gives each test its own CA, a client certificate signed by it, and the paths of both
// certificates and the client's key. Tests replace one of these and keep the others valid, so a
// failure points at the replaced part.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = certgen::NewCA().value();
    client_ = certgen::NewClient(ca_).value();
    ca_path_ = dir_.Write("ca.crt", ca_.cert_pem);
    cert_path_ = dir_.Write("cert.crt", client_.cert_pem);
    key_path_ = dir_.Write("key.key", client_.key_pem);
  }

  testsupport::TempDir dir_;
  certgen::Issued ca_;
  certgen::Issued client_;
  std::string ca_path_, cert_path_, key_path_;
};

TEST_F(ProfileTest, ClientProfileLoadsEveryKeyForm) {
  struct Case {
    const char* name;
    certgen::KeyType type;
    certgen::KeyFormat format;
    // The PEM label expected in the generated key, which proves that the case really exercises the
    // encoding it names.
    const char* block;
  } cases[] = {
      {"rsa-pkcs1", certgen::KeyType::kRsa2048, certgen::KeyFormat::kTraditional, "RSA PRIVATE KEY"},
      {"rsa-pkcs8", certgen::KeyType::kRsa2048, certgen::KeyFormat::kPkcs8, "PRIVATE KEY"},
      {"ec-sec1", certgen::KeyType::kEcdsaP256, certgen::KeyFormat::kTraditional, "EC PRIVATE KEY"},
      {"ec-pkcs8", certgen::KeyType::kEcdsaP256, certgen::KeyFormat::kPkcs8, "PRIVATE KEY"},
      {"ed25519-pkcs8", certgen::KeyType::kEd25519, certgen::KeyFormat::kPkcs8, "PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    certgen::Options o;
    o.common_name = c.name;
    o.usage = certgen::Usage::kClient;
    o.key_type = c.type;
    o.key_format = c.format;
    certgen::Issued issued = mustIssue(o, &ca_);
    // The search includes the BEGIN marker because "PRIVATE KEY" alone would also be found inside
    // "RSA PRIVATE KEY", and a PKCS #8 case could then pass with a PKCS #1 key.
    ASSERT_NE(issued.key_pem.find(std::string("-----BEGIN ") + c.block + "-----"), std::string::npos) << c.name;
    // Other blocks may come before the key (openssl ecparam writes its parameters first).
    std::string key = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + issued.key_pem;
    auto config = ClientTLSConfig(ca_path_, dir_.Write(std::string(c.name) + ".crt", issued.cert_pem),
                                  dir_.Write(std::string(c.name) + ".key", key));
    EXPECT_TRUE(config) << c.name << ": " << config.error().Text();
  }
}

// Each row spoils one of the three files and leaves the other two valid, so the expected text can
// only come from that file. The texts are compared whole, path included, which makes any change of
// wording in the loader show up here.
TEST_F(ProfileTest, BadFilesGiveOneClearError) {
  // Signed by the same CA as client_, so in the last row the key is the only thing that does not
  // fit the certificate.
  certgen::Issued other = certgen::NewClient(ca_, "other").value();
  const std::string cert_body = client_.cert_pem;
  const std::string d = dir_.path() + "/";
  struct Case {
    const char* name;
    std::string ca, cert, key;  // file contents; "<missing>" for no file, "<dir>" for a directory
    // The truncated rows cut the text before its END line, which is why they expect "no PEM ...
    // found" and not a parse error. The rows with a complete block around unusable bytes expect
    // "could not parse".
    std::string want;
  } cases[] = {
      {"missing ca", "<missing>", cert_body, client_.key_pem, "open " + d + "ca: no such file or directory"},
      {"ca is a directory", "<dir>", cert_body, client_.key_pem, "read " + d + "ca: is a directory"},
      {"missing cert", ca_.cert_pem, "<missing>", client_.key_pem, "open " + d + "cert: no such file or directory"},
      {"missing key", ca_.cert_pem, cert_body, "<missing>", "open " + d + "key: no such file or directory"},
      {"empty cert", ca_.cert_pem, "", client_.key_pem, "tls: no PEM certificate found in " + d + "cert"},
      {"non-PEM cert", ca_.cert_pem, "hello\x01\xff\n", client_.key_pem, "tls: no PEM certificate found in " + d + "cert"},
      {"truncated cert", ca_.cert_pem, cert_body.substr(0, cert_body.size() / 2), client_.key_pem,
       "tls: no PEM certificate found in " + d + "cert"},
      {"key as cert", ca_.cert_pem, client_.key_pem, client_.key_pem,
       "tls: found a private key rather than a certificate in " + d + "cert"},
      {"cert block not X.509", ca_.cert_pem, EncodePem("CERTIFICATE", "\x30\x03\x02\x01\x01"), client_.key_pem,
       "tls: could not parse the certificate in " + d + "cert"},
      {"empty key", ca_.cert_pem, cert_body, "", "tls: no PEM private key found in " + d + "key"},
      {"truncated key", ca_.cert_pem, cert_body, client_.key_pem.substr(0, 60),
       "tls: no PEM private key found in " + d + "key"},
      {"cert as key", ca_.cert_pem, cert_body, cert_body,
       "tls: found a certificate rather than a private key in " + d + "key"},
      {"key block not a key", ca_.cert_pem, cert_body, EncodePem("PRIVATE KEY", "\x30\x03\x02\x01\x01"),
       "tls: could not parse the private key in " + d + "key (not PKCS #1, PKCS #8 or SEC 1)"},
      {"encrypted key", ca_.cert_pem, cert_body, EncodePem("ENCRYPTED PRIVATE KEY", "\x30\x00"),
       "tls: the private key in " + d + "key is encrypted"},
      {"key of another certificate", ca_.cert_pem, cert_body, other.key_pem,
       "tls: the private key in " + d + "key does not match the certificate in " + d + "cert"},
  };
  // The rows share three file names, so leftovers go first: the directory one row makes at "ca"
  // would block the next row's file, and a "<missing>" row would find the previous row's content.
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.Path("ca"));
    std::filesystem::remove_all(dir_.Path("cert"));
    std::filesystem::remove_all(dir_.Path("key"));
    auto place = [&](const char* name, const std::string& content) {
      if (content == "<dir>") {
        std::filesystem::create_directory(dir_.Path(name));
      } else if (content != "<missing>") {
        dir_.Write(name, content);
      }
    };
    place("ca", c.ca);
    place("cert", c.cert);
    place("key", c.key);
    auto config = ClientTLSConfig(dir_.Path("ca"), dir_.Path("cert"), dir_.Path("key"));
    // Stops the test here if the files load after all, since there would be no error to read
    // below.
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Text(), c.want) << c.name;
  }
}

// Checks that unusable content in a CA file is skipped and never reported, unlike in the
// certificate and key files, where the test above expects an error.
TEST_F(ProfileTest, CaPoolHoldsOnlyTheCertificateBlocksThatParse) {
  certgen::Issued second = certgen::NewCA("second CA").value();
  // One good certificate sits among a private key, loose text, a certificate block that does not
  // parse and a block of another type. The last block is the second CA with its BEGIN line cut off
  // and written anew, followed by a header line; its body is otherwise intact, so only the header
  // can be the cause of its being skipped.
  std::string ca_file = ca_.key_pem + "junk between blocks\n" + ca_.cert_pem +
                        EncodePem("CERTIFICATE", "\x30\x03\x02\x01\x01") + EncodePem("X509 CRL", "\x30\x00") +
                        "-----BEGIN CERTIFICATE-----\nHeader: x\n\n" +
                        second.cert_pem.substr(second.cert_pem.find('\n') + 1);
  std::vector<X509Ptr> roots = ParseCertificates(ca_file);
  // An assertion, because the next line indexes the first element.
  ASSERT_EQ(roots.size(), 1u);  // the second CA's block has a header
  EXPECT_EQ(X509_cmp(roots[0].get(), parsePem(ca_.cert_pem).get()), 0);

  // Neither a file of other blocks nor one without any certificate is an error here.
  EXPECT_TRUE(ClientTLSConfig(dir_.Write("mixed.crt", ca_file), cert_path_, key_path_));
  EXPECT_TRUE(ClientTLSConfig(dir_.Write("none.crt", ca_.key_pem), cert_path_, key_path_));
  EXPECT_TRUE(ClientTLSConfig(dir_.Write("empty.crt", ""), cert_path_, key_path_));
}

// Pins down the generated certificate field by field, so that an added extension, a name or a real
// validity period fails the test.
TEST(InsecureProfileTest, GeneratedCertificateHasExactlyTheFixedFields) {
  base::Result<PemKeyPair> first = GenerateInsecureKeyPair();
  base::Result<PemKeyPair> second = GenerateInsecureKeyPair();
  ASSERT_TRUE(first && second);
  // Two calls must not share a key, which would mean it was fixed or cached.
  EXPECT_NE(first->key_pem, second->key_pem);
  EXPECT_NE(first->cert_pem, second->cert_pem);

  std::vector<PemBlock> cert_blocks = DecodePemBlocks(first->cert_pem);
  std::vector<PemBlock> key_blocks = DecodePemBlocks(first->key_pem);
  ASSERT_EQ(cert_blocks.size(), 1u);
  ASSERT_EQ(key_blocks.size(), 1u);
  EXPECT_EQ(cert_blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(key_blocks[0].type, "PRIVATE KEY");
  EXPECT_FALSE(cert_blocks[0].has_headers || key_blocks[0].has_headers);

  X509Ptr cert = parsePem(first->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
  // Version 3 permits extensions, yet none may be present.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ED25519);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(cert.get())), EVP_PKEY_ED25519);
  // Checks the signature against the certificate's own public key; the empty issuer and subject
  // names alone would not prove it.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);  // self-signed
  // Both ends of the validity hold the same instant, midnight on 1 January of year 1. The text is
  // built from pointer and length because an ASN.1 string need not end in a null byte.
  for (const ASN1_TIME* t : {X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())}) {
    EXPECT_EQ(ASN1_STRING_type(t), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), size_t(ASN1_STRING_length(t))),
              "00010101000000Z");
  }
  // The key is the certificate's, in PKCS #8.
  EXPECT_TRUE(ParseKeyPair(first->cert_pem, first->key_pem, "c", "k"));
  // The other pair's key is well formed, so this fails only because it does not belong to the
  // first certificate.
  EXPECT_FALSE(ParseKeyPair(first->cert_pem, second->key_pem, "c", "k"));
  EXPECT_TRUE(InsecureTLSConfig());
}

}  // namespace
}  // namespace zembrant::cryptoutil
