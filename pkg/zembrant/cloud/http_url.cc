#include "pkg/zembrant/cloud/http_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "fmt/format.h"
#include "pkg/common/base/text.h"

namespace zembrant::cloud {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::string PathEscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c) || (c != '\0' && std::strchr("$&+:=@", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::ToLowerAscii(host) == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

base::Result<URLParts> ParseHTTPURL(std::string_view url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return base::Fail("out of memory");
  std::string text(url);
  if (text.find_first_of(" \t\r\n") != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::Fail(fmt::format("not a valid URL: {}", base::Quote(RedactURL(url))));
  }
  URLParts parts;
  parts.scheme = base::ToLowerAscii(urlPart(u.get(), CURLUPART_SCHEME));
  parts.host = urlPart(u.get(), CURLUPART_HOST);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.path = urlPart(u.get(), CURLUPART_PATH);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Fail(fmt::format("not an http or https URL: {}", base::Quote(RedactURL(url))));
  }
  if (parts.host.empty()) {
    return base::Fail(fmt::format("URL has no host: {}", base::Quote(RedactURL(url))));
  }
  return parts;
}

base::Status CheckSecureURL(std::string_view url, std::string_view what) {
  auto parts = ParseHTTPURL(url);
  if (!parts) return base::Fail(base::Error::Wrap(std::string(what), parts.error()));
  if (parts->scheme == "http" && !IsLoopbackHost(parts->host)) {
    return base::Fail(fmt::format(
        "{}: plain http is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost), "
        "use https: {}",
        what, base::Quote(RedactURL(url))));
  }
  return base::Ok();
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  size_t scheme_end = rest.find("://");
  std::string out;
  if (scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
  }
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  if (authority_end != std::string_view::npos) {
    std::string_view path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    out.append(path);
  }
  return out;
}

}  // namespace zembrant::cloud
