#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::rpc {

// A byte stream the RPC layer runs over: an established TLS connection in
// the tool, in-memory pipes and socket pairs in tests.
//
// Read and Write may be called from different threads at the same time
// (one reader, one writer). Close may be called from any thread while a
// Read or Write is blocked, and must make them return; it is idempotent and
// returns the result of the first close.
class Transport {
 public:
  virtual ~Transport() = default;

  // Blocks until at least one byte is available and returns how many bytes
  // were placed in `buf` (at most `size`). End of stream is an error whose
  // text is "EOF".
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Writes all of `data` or fails.
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

inline constexpr const char* kEndOfStream = "EOF";

// A transport that never blocks fails a Read with this code (and the text
// "would block") when nothing is buffered yet; the reader above it keeps
// its place and is asked again once more bytes have come in.
inline constexpr uint64_t kWouldBlockCode = 0x776f'756c'6462;
inline base::Error WouldBlock() { return base::Error::WithCode("would block", kWouldBlockCode); }
inline bool IsWouldBlock(const base::Error& error) { return error.Code() == kWouldBlockCode; }

}  // namespace zembrant::rpc
