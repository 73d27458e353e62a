#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zembrant::rpc {

// Unsigned varints: little-endian groups of 7 bits, bit 7 set on every byte
// but the last. At most ten bytes; the tenth contributes only bit 63.
inline constexpr size_t kMaxVarintLength = 10;

void AppendVarint(std::string& out, uint64_t value);
size_t VarintLength(uint64_t value);

enum class VarintStatus { kOk, kIncomplete, kTooLong };

struct VarintRead {
  VarintStatus status;
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed when kOk
};

// Reads one varint from the start of `in`. Incomplete when `in` ends inside
// the varint; too long when a tenth byte still has the continuation bit.
VarintRead ReadVarint(std::string_view in);

}  // namespace zembrant::rpc
