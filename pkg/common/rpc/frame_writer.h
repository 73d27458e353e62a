#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Gathers frames in a buffer and writes the whole buffer in one transport
// write once it holds at least `buffer_size` bytes, or on Flush. A frame is
// never cut, so one write can be larger than the buffer. Thread-safe: each
// operation holds the writer's lock throughout, so frames never interleave.
class FrameWriter {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;

  // `transport` must outlive the writer.
  FrameWriter(Transport& transport, size_t buffer_size = kDefaultBufferSize);

  // A transport error is returned unchanged; the buffer is emptied all the same.
  base::Status AddFrame(const Frame& frame);
  // One packet as frames of at most `split` bytes each (0: one frame), the
  // last marked done; an empty packet is one empty frame. `before_frame`,
  // when given, is asked before each frame and stops the packet with its
  // error (a stream cancelled while an earlier frame was being written).
  base::Status AddPacket(PacketId id, PacketKind kind, std::string_view data, size_t split,
                         const std::function<base::Status()>& before_frame = {});
  base::Status Flush();
  void Discard();
  bool Empty() const;

 private:
  base::Status writeLocked();

  Transport& transport_;
  const size_t buffer_size_;
  mutable std::mutex mu_;
  std::string buffer_;  // guarded by mu_
};

}  // namespace zembrant::rpc
