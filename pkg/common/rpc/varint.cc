/*
 * Converts between uint64_t values and their varint bytes, and computes the encoded length without
 * writing anything.
 */
#include "pkg/common/rpc/varint.h"

namespace zembrant::rpc {

// For example, 300 becomes 0xAC 0x02: the low seven bits 0x2C with the continuation bit, then 300
// >> 7 = 2.
void AppendVarint(std::string& out, uint64_t value) {
  char bytes[kMaxVarintLength];
  size_t n = 0;
  while (value >= 0x80) {
    bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<char>(value);
  out.append(bytes, n);
}

size_t VarintLength(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

VarintRead ReadVarint(std::string_view in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintLength; ++i) {
    if (i == in.size()) return {VarintStatus::kIncomplete};
    auto byte = static_cast<uint8_t>(in[i]);
    if (i == kMaxVarintLength - 1) {
      if (byte & 0x80) return {VarintStatus::kTooLong};
      // Nine bytes have filled bits 0 to 62, so one bit is left; the tenth byte's other payload
      // bits are ignored.
      value |= static_cast<uint64_t>(byte & 0x01) << 63;
      return {VarintStatus::kOk, value, i + 1};
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return {VarintStatus::kOk, value, i + 1};
  }
  return {VarintStatus::kTooLong};  // not reached
}

}  // namespace zembrant::rpc
