#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/read_budget.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Parses frames from the transport and hands out whole packets.
//
// IDs must rise: every frame needs an ID at least the expected one, which
// starts at (1, 1) and, after a packet (s, m), is (s, m + 1). Frames with
// the control flag are skipped. A packet left unfinished when a frame with
// a higher ID arrives is dropped. After any error the reader must not be
// used again. One reading thread only; no lock.
//
// Over a transport that never blocks, a read that finds nothing returns
// the transport's would-block error (see IsWouldBlock); the reader keeps
// the packet it was assembling, and the next ReadPacket with the same
// buffer carries on from there.
//
// With a budget, every byte the read buffer and the packet buffer grow by
// beyond their largest size yet is reserved from it first (and given back
// by the destructor): the reservation outlives the buffers, which are
// freed between packets, to stand for what the caller makes of a packet. A growth
// the budget cannot grant yet returns BudgetWait (see IsBudgetWait) with
// nothing consumed; `on_budget` is called (on any thread) once the next
// ReadPacket with the same buffer may go on.
class PacketReader {
 public:
  static constexpr size_t kMaxPacketData = 4 << 20;                 // 4,194,304
  static constexpr size_t kMaxUnparsed = kMaxPacketData + 28;        // 4,194,332
  static constexpr size_t kMinReadSpace = 4096;
  // Buffers larger than this are given back between packets.
  static constexpr size_t kKeptCapacity = 64 << 10;

  // `transport` and `budget` (optional) must outlive the reader.
  explicit PacketReader(Transport& transport, ReadBudget* budget = nullptr, std::function<void()> on_budget = {});
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Reads the next packet; its data is placed in `buffer` (grown as needed)
  // and stays valid until `buffer` is changed or passed to the next call.
  // Transport errors (end of stream included) come back unchanged.
  base::Result<Packet> ReadPacket(std::string& buffer);

  // Capacity of the read buffer, for tests and benchmarks.
  size_t ReadCapacity() const { return capacity_; }
  // Whether bytes are buffered that no packet has taken yet.
  bool HasUnparsed() const { return end_ > start_; }

 private:
  base::Status fill();
  bool reserve(size_t bytes);

  Transport& transport_;
  ReadBudget* const budget_;
  const std::function<void()> on_budget_;
  uint64_t ticket_ = 0;         // the reader's place with the budget
  size_t reserved_ = 0;         // taken from the budget
  size_t packet_capacity_ = 0;  // of the packet buffer, as reserved
  size_t read_capacity_ = 0;    // of the read buffer, as reserved
  bool assembling_ = false;     // a packet is partly read (a read would have blocked)
  Packet packet_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // first unparsed byte
  size_t end_ = 0;    // one past the last unparsed byte
  PacketId expected_{1, 1};
};

}  // namespace zembrant::rpc
