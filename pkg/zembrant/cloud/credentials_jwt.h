#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::cloud {

// Base64 with the URL alphabet and no padding, as JWTs use it.
std::string Base64UrlEncode(std::string_view data);

// An RSA private key that signs JWTs with RS256. The key never leaves this
// object; errors never quote it.
class JwtSigner {
 public:
  // Reads a PEM private key (PKCS #8 or PKCS #1). Anything but an RSA key of
  // at least 2048 bits is refused.
  static base::Result<std::unique_ptr<JwtSigner>> FromPem(std::string_view pem);
  ~JwtSigner();
  JwtSigner(const JwtSigner&) = delete;
  JwtSigner& operator=(const JwtSigner&) = delete;

  // "header.claims.signature", each part base64url-encoded; `header_json`
  // and `claims_json` are the serialized JSON objects.
  base::Result<std::string> Sign(std::string_view header_json, std::string_view claims_json) const;

 private:
  struct Key;
  explicit JwtSigner(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace zembrant::cloud
