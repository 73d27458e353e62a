#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrant::cryptoutil {

// One PEM block: "-----BEGIN <type>-----", optional "Name: value" header
// lines, base64 body, "-----END <type>-----".
struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string der;  // the decoded body
};

// Every well-formed block of `text`, in order. Text around blocks is
// ignored; a block that is malformed (no matching END line, a body that is
// not base64) is skipped and the search goes on after its BEGIN line.
std::vector<PemBlock> DecodePemBlocks(std::string_view text);

// True when `text` holds a certificate a trust pool would take: a
// "CERTIFICATE" block without headers that parses as X.509, the rule the
// client profile applies to its CA file. A CA file without one makes every
// verification fail, which callers can say once up front.
bool HoldsUsableCertificate(std::string_view text);

// A block of `type` without headers, body lines of 64 characters.
std::string EncodePem(std::string_view type, std::string_view der);

}  // namespace zembrant::cryptoutil
