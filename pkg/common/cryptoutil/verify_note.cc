/*
 * Turns a failed check of the server's certificate into a short text for the connection's error
 * line. OpenSSL runs the callback while it verifies the chain; the callback finds the connection's
 * note through the SSL object's ex-data slot, and the error code picks the text, which the helpers
 * build from the certificate at fault. The note has to be attached under VerifyNoteIndex() before
 * the handshake, or the detail is lost. The verdict stays OpenSSL's: a failed check returns 0
 * whether or not a note was filled.
 */
#include "pkg/common/cryptoutil/verify_note.h"

#include <arpa/inet.h>

#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zembrant::cryptoutil {
namespace {

// The server's certificate is the peer's to choose: keep what it adds to
// an error line short.
constexpr int kMostAddressesShown = 8;
constexpr size_t kLongestNameShown = 200;

std::string ipSans(X509* cert) {
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  int shown = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    char text[INET6_ADDRSTRLEN];
    // The entry holds raw bytes, so their count tells the family: 4 for IPv4, 16 for IPv6. Other
    // lengths are skipped and not counted as shown.
    int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
    if (family == 0 || inet_ntop(family, ip->data, text, sizeof text) == nullptr) continue;
    // The ninth printable address becomes ", ..." and ends the loop; break, not return, so that
    // names is still freed.
    if (++shown > kMostAddressesShown) {
      out += ", ...";
      break;
    }
    if (!out.empty()) out += ", ";
    out += text;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string formatTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check comes first because ASN1_TIME_to_tm reads null as the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string formatName(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "?";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  std::string out(data, size_t(len > 0 ? len : 0));
  BIO_free(bio);
  if (out.size() > kLongestNameShown) out = out.substr(0, kLongestNameShown) + "...";
  return out.empty() ? "an empty name" : out;
}

}  // namespace

int VerifyNoteIndex() {
  // Registered once, on the first call; a new index per call would miss the note stored under an
  // earlier one.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int VerifyNoteCallback(int preverify_ok, x509_store_ctx_st* store) {
  if (preverify_ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* note = ssl != nullptr ? static_cast<VerifyNote*>(SSL_get_ex_data(ssl, VerifyNoteIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (note == nullptr || !note->detail.empty() || cert == nullptr) return 0;
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::string ips = ipSans(cert);
      note->detail = ips.empty() ? fmt::format("the certificate names no IP address, not {}", note->host)
                                 : fmt::format("the certificate is valid for {}, not {}", ips, note->host);
      break;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
      note->detail = "not after " + formatTime(X509_get0_notAfter(cert));
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      note->detail = "not before " + formatTime(X509_get0_notBefore(cert));
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      note->detail = "issuer " + formatName(X509_get_issuer_name(cert)) + " is not in the CA file";
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace zembrant::cryptoutil
