#include "pkg/common/cryptoutil/pem.h"

#include <optional>

#include "pkg/common/cryptoutil/key_pair.h"

namespace zembrant::cryptoutil {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; whitespace anywhere is ignored.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (!isSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The line of `text` that starts at `pos`, without its line break, and the
// position after the break.
std::string_view lineAt(std::string_view text, size_t pos, size_t* next) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  *next = end < text.size() ? end + 1 : end;
  std::string_view line = text.substr(pos, end - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Parses the block whose BEGIN line starts at `pos`; on success sets *after
// to the position after its END line.
std::optional<PemBlock> parseBlock(std::string_view text, size_t pos, size_t* after) {
  size_t next;
  std::string_view begin = lineAt(text, pos, &next);
  if (begin.size() < kBegin.size() + kDashes.size() || begin.substr(begin.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
  const std::string end_line = "-----END " + block.type + "-----";

  // Header lines come first and end at a blank line.
  size_t body_start = next;
  {
    size_t p = next;
    bool in_headers = false;
    while (p < text.size()) {
      size_t q;
      std::string_view line = lineAt(text, p, &q);
      if (line.find(':') != std::string_view::npos && line.rfind(kDashes, 0) != 0) {
        in_headers = true;
        p = q;
        continue;
      }
      if (in_headers && line.empty()) {
        block.has_headers = true;
        body_start = q;
      } else if (in_headers) {
        return std::nullopt;  // headers must end with a blank line
      }
      break;
    }
  }

  size_t p = body_start;
  while (p < text.size()) {
    size_t q;
    std::string_view line = lineAt(text, p, &q);
    if (line == end_line) {
      std::optional<std::string> der = decodeBase64(text.substr(body_start, p - body_start));
      if (!der) return std::nullopt;
      block.der = std::move(*der);
      *after = q;
      return block;
    }
    if (line.rfind(kDashes, 0) == 0) return std::nullopt;  // another boundary first
    p = q;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PemBlock> DecodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = text.find(kBegin, pos);
    if (found == std::string_view::npos) break;
    if (found != 0 && text[found - 1] != '\n') {  // BEGIN only counts at a line start
      pos = found + 1;
      continue;
    }
    size_t after = found;
    if (std::optional<PemBlock> block = parseBlock(text, found, &after)) {
      blocks.push_back(std::move(*block));
      pos = after;
    } else {
      pos = found + kBegin.size();
    }
  }
  return blocks;
}

bool HoldsUsableCertificate(std::string_view text) { return !ParseCertificates(text).empty(); }

std::string EncodePem(std::string_view type, std::string_view der) {
  std::string body = encodeBase64(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace zembrant::cryptoutil
