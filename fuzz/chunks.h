#pragma once

// What the fuzz targets that play one side of a connection share: read sizes
// drawn from the input, a transport that hands the input out in such reads,
// and the check that turns a broken rule into a crash libFuzzer reports.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/common/rpc/transport.h"

namespace zembrant::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Sizes of successive reads, from 1 byte to about 24 KiB, in an order fixed
// by one byte of the input.
class ChunkSizes {
 public:
  explicit ChunkSizes(uint8_t seed) : seed_(seed | 1) {}
  // The next size, at most `left`.
  size_t Next(size_t left) {
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    return std::min(left, size_t{1} + seed_ * 97);
  }

 private:
  uint8_t seed_;
};

// Hands out `data` in reads of those sizes, then end of stream; keeps what
// is written to it.
class ChunkTransport : public rpc::Transport {
 public:
  ChunkTransport(std::string_view data, uint8_t seed) : data_(data), sizes_(seed) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (data_.empty()) return base::Fail(rpc::kEndOfStream);
    size_t n = std::min(size, sizes_.Next(data_.size()));
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  base::Status Write(std::string_view data) override {
    written.append(data);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }

  std::string written;

 private:
  std::string_view data_;
  ChunkSizes sizes_;
};

}  // namespace zembrant::fuzz
