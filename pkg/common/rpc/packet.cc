/*
 * Converts between frames and their bytes. AppendFrame and ParseFrame mirror each other: a control
 * byte, three varints, then the data. ParseFrame keeps no state between calls, so after
 * kIncomplete the caller tries again from the same first byte with more input.
 */
#include "pkg/common/rpc/packet.h"

#include <fmt/format.h>

#include "pkg/common/rpc/errors.h"
#include "pkg/common/rpc/varint.h"

namespace zembrant::rpc {

std::string KindText(PacketKind kind) {
  switch (kind) {
    case PacketKind::kInvoke: return "Invoke";
    case PacketKind::kMessage: return "Message";
    case PacketKind::kError: return "Error";
    case PacketKind::kClose: return "Close";
    case PacketKind::kCloseSend: return "CloseSend";
    case PacketKind::kInvokeMetadata: return "InvokeMetadata";
  }
  // Reached by numbers that ParseFrame casts without checking, such as 4.
  return fmt::format("Kind({})", static_cast<unsigned>(kind));
}

void AppendFrame(std::string& out, const Frame& frame) {
  // The mask keeps the kind to six bits, so it cannot spill into the control flag. A finished
  // kMessage frame gives 2 << 1 | 1 = 0x05.
  uint8_t control = static_cast<uint8_t>((static_cast<uint8_t>(frame.kind) & 0x3F) << 1);
  if (frame.done) control |= kDoneBit;
  if (frame.control) control |= kControlFlag;
  out.push_back(static_cast<char>(control));
  AppendVarint(out, frame.id.stream);
  AppendVarint(out, frame.id.message);
  AppendVarint(out, frame.data.size());
  out.append(frame.data);
}

namespace {
ParsedFrame outcome(ParseStatus status) {
  ParsedFrame p;
  p.status = status;
  return p;
}
}  // namespace

ParsedFrame ParseFrame(std::string_view in) {
  if (in.size() < kMinFrameSize) return outcome(ParseStatus::kIncomplete);
  auto control = static_cast<uint8_t>(in[0]);
  size_t pos = 1;
  uint64_t values[3];
  for (uint64_t& value : values) {
    VarintRead v = ReadVarint(in.substr(pos));
    // More input cannot mend an overlong varint, so this is an error and not kIncomplete.
    if (v.status == VarintStatus::kTooLong) return outcome(ParseStatus::kError);
    if (v.status == VarintStatus::kIncomplete) return outcome(ParseStatus::kIncomplete);
    value = v.value;
    pos += v.length;
  }
  uint64_t length = values[2];
  // Compared by subtraction because pos + length could wrap around for a length near 2^64.
  if (length > in.size() - pos) return outcome(ParseStatus::kIncomplete);
  ParsedFrame out = outcome(ParseStatus::kFrame);
  out.frame.id = {values[0], values[1]};
  out.frame.kind = static_cast<PacketKind>((control >> 1) & 0x3F);
  out.frame.done = (control & kDoneBit) != 0;
  out.frame.control = (control & kControlFlag) != 0;
  out.frame.data = in.substr(pos, length);
  // For the bytes 05 01 01 01 78, pos is 4 and length 1, so 5 bytes are consumed.
  out.consumed = pos + length;
  return out;
}

base::Error VarintTooLongError() { return GenericError(kVarintTooLong); }

}  // namespace zembrant::rpc
