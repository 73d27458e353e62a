#pragma once

// Frames and packets on the wire.
//
// A frame is: control byte, stream ID (varint), message ID (varint), data
// length (varint), data. The control byte holds the done bit (0x01), the
// kind number (bits 1-6) and the control flag (0x80, never written; readers
// skip such frames). A packet is one or more consecutive frames with the
// same IDs and kind; only the last has the done bit, and the packet's data
// is the concatenation of their data.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::rpc {

enum class PacketKind : uint8_t {
  kInvoke = 1,
  kMessage = 2,
  kError = 3,
  kClose = 5,
  kCloseSend = 6,
  kInvokeMetadata = 7,
};

// "Invoke", "Message", ... or "Kind(4)" for numbers without a kind.
std::string KindText(PacketKind kind);

// Stream ID first, then message ID.
struct PacketId {
  uint64_t stream = 0;
  uint64_t message = 0;
  friend auto operator<=>(const PacketId&, const PacketId&) = default;
};

inline constexpr uint8_t kDoneBit = 0x01;
inline constexpr uint8_t kControlFlag = 0x80;
inline constexpr size_t kMinFrameSize = 4;

// Every member has an initializer, so designated initializers may leave any
// of them out.
struct Frame {
  PacketId id = {};
  PacketKind kind = {};
  bool done = false;
  bool control = false;
  std::string_view data = {};  // points into the parsed bytes
};

void AppendFrame(std::string& out, const Frame& frame);

enum class ParseStatus { kFrame, kIncomplete, kError };

struct ParsedFrame {
  ParseStatus status = ParseStatus::kIncomplete;
  Frame frame;         // when kFrame
  size_t consumed = 0; // bytes of the frame, when kFrame
};

// Parses one frame from the start of `in`. Nothing is consumed unless a
// whole frame is at hand; the error is a varint longer than ten bytes.
ParsedFrame ParseFrame(std::string_view in);

// The error a kError outcome stands for (generic class, "varint too long").
base::Error VarintTooLongError();

// A whole packet. `data` lives in the buffer the reader was given.
struct Packet {
  PacketId id;
  PacketKind kind{};
  std::string_view data;
};

}  // namespace zembrant::rpc
