#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Parses frames from the transport and hands out whole packets.
//
// IDs must rise: every frame needs an ID at least the expected one, which
// starts at (1, 1) and, after a packet (s, m), is (s, m + 1). Frames with
// the control flag are skipped. A packet left unfinished when a frame with
// a higher ID arrives is dropped. After any error the reader must not be
// used again. One reading thread only; no lock.
class PacketReader {
 public:
  static constexpr size_t kMaxPacketData = 4 << 20;                 // 4,194,304
  static constexpr size_t kMaxUnparsed = kMaxPacketData + 28;        // 4,194,332
  static constexpr size_t kMinReadSpace = 4096;

  // `transport` must outlive the reader.
  explicit PacketReader(Transport& transport);

  // Reads the next packet; its data is placed in `buffer` (grown as needed)
  // and stays valid until `buffer` is changed or passed to the next call.
  // Transport errors (end of stream included) come back unchanged.
  base::Result<Packet> ReadPacket(std::string& buffer);

  // Capacity of the read buffer, for tests and benchmarks.
  size_t ReadCapacity() const { return capacity_; }

 private:
  base::Status fill();

  Transport& transport_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // first unparsed byte
  size_t end_ = 0;    // one past the last unparsed byte
  PacketId expected_{1, 1};
};

}  // namespace zembrant::rpc
