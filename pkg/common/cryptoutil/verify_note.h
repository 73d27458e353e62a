#pragma once

#include <string>

struct x509_store_ctx_st;

namespace zembrant::cryptoutil {

// What a failed check of the server's certificate was about, beyond
// OpenSSL's reason: the IP addresses the certificate is valid for, the
// date it expired, the issuer nobody trusts. One per connection, attached
// to its SSL object with SSL_set_ex_data(ssl, VerifyNoteIndex(), note).
struct VerifyNote {
  std::string host;    // the dialled IP address
  std::string detail;  // empty until a check fails
};

int VerifyNoteIndex();

// The verify callback of the client profile: keeps OpenSSL's verdict and
// fills the connection's note on the first failure.
int VerifyNoteCallback(int preverify_ok, x509_store_ctx_st* store);

}  // namespace zembrant::cryptoutil
