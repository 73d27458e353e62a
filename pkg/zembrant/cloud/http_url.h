#pragma once

#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::cloud {

// `s` escaped for use as one URL path segment: letters, digits, "-._~" and
// "$&+:=@" stay, everything else (including "/", "?", ";", ",") becomes %XX.
std::string PathEscapeSegment(std::string_view s);

// `s` escaped for a query or form value: letters, digits and "-._~" stay,
// a blank becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);

// True for "localhost" and for literal addresses in 127.0.0.0/8 or ::1
// (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// The parts of an absolute http(s) URL that the security checks need.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string path;
};
base::Result<URLParts> ParseHTTPURL(std::string_view url);

// Accepts https URLs, and plain http URLs whose host is a loopback host, so
// that bearer tokens and signed assertions never cross a network in the
// clear. `what` names the URL in the error ("endpoint", "token_uri").
base::Status CheckSecureURL(std::string_view url, std::string_view what);

// The URL without user information, query or fragment, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace zembrant::cloud
