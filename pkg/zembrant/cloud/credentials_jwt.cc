/*
 * Loads an RSA private key from PEM text and uses OpenSSL to sign JSON web tokens with it. FromPem
 * checks the key before it builds a signer, so Sign can rely on a non-null RSA key of at least
 * 2048 bits. Sign joins the encoded header and claims with a dot, signs that text with SHA-256 and
 * appends the encoded signature.
 */
#include "pkg/zembrant/cloud/credentials_jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace zembrant::cloud {

struct JwtSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::string Base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over gives two characters and two bytes give three, without "=" padding. For
  // example, "A" (0x41) becomes v = 0x410000, whose top two groups are both 16, so the result is
  // "QQ".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

JwtSigner::JwtSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {}
JwtSigner::~JwtSigner() = default;

base::Result<std::unique_ptr<JwtSigner>> JwtSigner::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("out of memory");
  // An empty passphrase callback result: an encrypted key fails instead of
  // prompting on the terminal.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  // OpenSSL keeps errors in a per-thread queue; leftovers from a failed parse could be mistaken
  // for errors of a later call on this thread.
  ERR_clear_error();
  auto key = std::make_unique<Key>();
  // Key takes ownership before the checks, so each early return frees the key. EVP_PKEY_free
  // accepts null.
  key->pkey = pkey;
  if (pkey == nullptr) {
    return base::Fail("private key does not parse (expected an unencrypted PEM RSA private key)");
  }
  if (!EVP_PKEY_is_a(pkey, "RSA")) return base::Fail("private key is not an RSA key");
  if (EVP_PKEY_get_bits(pkey) < 2048) return base::Fail("private key is shorter than 2048 bits");
  return std::unique_ptr<JwtSigner>(new JwtSigner(std::move(key)));
}

base::Result<std::string> JwtSigner::Sign(std::string_view header_json,
                                          std::string_view claims_json) const {
  std::string input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(claims_json);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return base::Fail("out of memory");
  size_t length = 0;
  std::string signature;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return base::Fail("signing the token request failed");
  return input + "." + Base64UrlEncode(signature);
}

}  // namespace zembrant::cloud
