/*
 * Moves certificate chains and private keys between PEM text, OpenSSL objects and DER bytes. PEM
 * input is split into blocks, decoded, and checked so that the key fits the leaf. A pair can then
 * be encoded once to DER and decoded again into any library context, which gives that context
 * objects of its own. The chain's order carries meaning throughout: the first certificate is the
 * leaf. OpenSSL's error queue belongs to the thread, so the parsing paths clear it and the DER
 * paths drain it into their messages.
 */
#include "pkg/common/cryptoutil/key_pair.h"

#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "pkg/common/cryptoutil/pem.h"
#include "pkg/common/cryptoutil/read_file.h"

namespace zembrant::cryptoutil {
namespace {

constexpr std::string_view kCertificateType = "CERTIFICATE";

bool isPrivateKeyType(std::string_view type) {
  // The suffix with its leading space is 12 characters, so a longer type has a word before it, as
  // in "RSA PRIVATE KEY". "ENCRYPTED PRIVATE KEY" matches too, which lets ParseKeyPair find such a
  // block and report it as encrypted.
  return type == "PRIVATE KEY" || (type.size() > 12 && type.ends_with(" PRIVATE KEY"));
}

// Tries the three forms in turn, as the block's type is only a hint.
PkeyPtr parsePrivateKey(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = begin + der.size();
  // 0 stands for PKCS #8, which names its own algorithm; the other two are the traditional forms
  // for RSA and EC.
  for (int type : {EVP_PKEY_RSA, 0, EVP_PKEY_EC}) {
    // Each attempt starts from a fresh pointer, because the d2i functions advance it past what
    // they read.
    const unsigned char* p = begin;
    PkeyPtr key;
    if (type == 0) {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
      // The form must use up the whole block; trailing bytes count as a failed attempt here and
      // below.
      if (info && p == end) key.reset(EVP_PKCS82PKEY(info.get()));
    } else {
      key.reset(d2i_PrivateKey(type, nullptr, &p, long(der.size())));
      if (key && p != end) key.reset();
    }
    if (key) {
      // Drops the errors queued by the forms that failed first, so that a later OpenSSL call on
      // this thread is not blamed for them.
      ERR_clear_error();
      return key;
    }
  }
  ERR_clear_error();
  return nullptr;
}

}  // namespace

base::Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem,
                                   std::string_view cert_name, std::string_view key_name) {
  const std::string cert_src(cert_name);
  const std::string key_src(key_name);
  KeyPair pair;

  // The certificate text is judged in full before the key text, so its error is the one reported
  // when both are bad.
  std::vector<PemBlock> cert_blocks = DecodePemBlocks(cert_pem);
  bool key_in_cert_file = false;
  for (const PemBlock& block : cert_blocks) {
    if (block.type != kCertificateType) {
      // Remembered only to give a clearer error if no certificate turns up; a key beside the
      // certificates is otherwise ignored.
      key_in_cert_file = key_in_cert_file || isPrivateKeyType(block.type);
      continue;
    }
    X509Ptr cert = DecodeCertificate(block.der);
    if (!cert) {
      ERR_clear_error();
      // A leaf already in place means that the failing block is a later one in the chain.
      return base::Fail("tls: could not parse " + std::string(pair.leaf ? "a chain certificate" : "the certificate") +
                        " in " + cert_src);
    }
    if (!pair.leaf) {
      pair.leaf = std::move(cert);
    } else {
      pair.chain.push_back(std::move(cert));
    }
  }
  if (!pair.leaf) {
    if (key_in_cert_file) return base::Fail("tls: found a private key rather than a certificate in " + cert_src);
    return base::Fail("tls: no PEM certificate found in " + cert_src);
  }

  // Points into `key_blocks`, which must stay alive and unchanged until the key has been parsed.
  const PemBlock* key_block = nullptr;
  bool cert_in_key_file = false;
  std::vector<PemBlock> key_blocks = DecodePemBlocks(key_pem);
  for (const PemBlock& block : key_blocks) {
    if (isPrivateKeyType(block.type)) {
      key_block = &block;
      break;
    }
    cert_in_key_file = cert_in_key_file || block.type == kCertificateType;
  }
  if (key_block == nullptr) {
    if (cert_in_key_file) return base::Fail("tls: found a certificate rather than a private key in " + key_src);
    return base::Fail("tls: no PEM private key found in " + key_src);
  }
  // Traditional PEM encryption is announced in the block's headers, so a key block with headers is
  // refused like the encrypted PKCS #8 type, before its bytes are tried as plain DER.
  if (key_block->has_headers || key_block->type == "ENCRYPTED PRIVATE KEY") {
    return base::Fail("tls: the private key in " + key_src + " is encrypted");
  }
  pair.key = parsePrivateKey(key_block->der);
  if (!pair.key) {
    return base::Fail("tls: could not parse the private key in " + key_src +
                      " (not PKCS #1, PKCS #8 or SEC 1)");
  }
  // Compares the key with the public key in the leaf; the certificates after the leaf play no
  // part.
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: the private key in " + key_src + " does not match the certificate in " + cert_src);
  }
  return pair;
}

X509Ptr DecodeCertificate(std::string_view der, OSSL_LIB_CTX* libctx) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  // Decoding into a certificate made in `libctx` binds it (and the public
  // key decoded with it) to that context; a failed decoding frees it.
  X509* cert = X509_new_ex(libctx, nullptr);
  if (cert == nullptr) return nullptr;
  // On success this is the same object as `cert`, now owned by `out`. On failure the errors stay
  // queued for the caller to clear or report.
  X509Ptr out(d2i_X509(&cert, &p, long(der.size())));
  // Decoding stops at the end of one certificate, so anything left over makes the input invalid.
  if (out && p != begin + der.size()) out.reset();
  return out;
}

base::Result<KeyPair> ReadKeyPairFiles(const std::string& cert, const std::string& key) {
  base::Result<std::string> cert_pem = ReadFile(cert);
  if (!cert_pem) return base::Fail(cert_pem.error());
  base::Result<std::string> key_pem = ReadFile(key);
  if (!key_pem) return base::Fail(key_pem.error());
  // The result is held in a variable rather than returned at once, so that the key's text is wiped
  // whether parsing succeeds or fails.
  base::Result<KeyPair> pair = ParseKeyPair(*cert_pem, *key_pem, cert, key);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  return pair;
}

std::string EncodeCertificate(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

KeyPairDer::~KeyPairDer() { OPENSSL_cleanse(key.data(), key.size()); }

base::Result<KeyPairDer> EncodeKeyPair(const KeyPair& pair) {
  KeyPairDer der;
  // The leaf goes first because DecodeKeyPair takes the first entry as the leaf.
  der.chain.push_back(EncodeCertificate(pair.leaf.get()));
  for (const X509Ptr& cert : pair.chain) der.chain.push_back(EncodeCertificate(cert.get()));
  for (const std::string& cert : der.chain) {
    if (cert.empty()) return base::Fail("x509: " + TakeOpensslErrors("could not encode a certificate"));
  }
  // PKCS #8 records the key's algorithm with the key, so decoding needs no hint of its type.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree> p8(EVP_PKEY2PKCS8(pair.key.get()));
  unsigned char* key = nullptr;
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &key) : 0;
  if (len <= 0) return base::Fail("pkcs8: " + TakeOpensslErrors("could not encode the private key"));
  der.key.assign(reinterpret_cast<char*>(key), size_t(len));
  // The temporary buffer held the private key in the clear, so it is wiped as it is freed.
  OPENSSL_clear_free(key, size_t(len));
  return der;
}

base::Result<KeyPair> DecodeKeyPair(const KeyPairDer& der, OSSL_LIB_CTX* libctx) {
  KeyPair pair;
  for (const std::string& bytes : der.chain) {
    X509Ptr cert = DecodeCertificate(bytes, libctx);
    if (!cert) return base::Fail("x509: " + TakeOpensslErrors("could not decode a certificate"));
    if (!pair.leaf) {
      pair.leaf = std::move(cert);
    } else {
      pair.chain.push_back(std::move(cert));
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.key.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.key.size())));
  // The `_ex` form makes the key in `libctx`; the plain one would make it in the default context.
  if (p8) pair.key.reset(EVP_PKCS82PKEY_ex(p8.get(), libctx, nullptr));
  // An empty chain leaves no leaf and fails here as well.
  if (!pair.leaf || !pair.key) return base::Fail("pkcs8: " + TakeOpensslErrors("could not decode the private key"));
  return pair;
}

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  for (const PemBlock& block : DecodePemBlocks(pem)) {
    if (block.type != kCertificateType || block.has_headers) continue;
    // A block that does not parse is passed over, so one bad entry does not cost the rest of the
    // bundle.
    if (X509Ptr cert = DecodeCertificate(block.der)) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

}  // namespace zembrant::cryptoutil
