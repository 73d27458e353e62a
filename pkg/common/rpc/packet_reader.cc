#include "pkg/common/rpc/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "pkg/common/rpc/errors.h"

namespace zembrant::rpc {

PacketReader::PacketReader(Transport& transport, ReadBudget* budget, std::function<void()> on_budget)
    : transport_(transport), budget_(budget), on_budget_(std::move(on_budget)) {}

PacketReader::~PacketReader() {
  if (budget_ != nullptr) budget_->Leave(ticket_, reserved_);
}

static_assert(PacketReader::kMaxPacketData + PacketReader::kMaxUnparsed + PacketReader::kMinReadSpace <=
              ReadBudget::kMostPerReader);

bool PacketReader::reserve(size_t bytes) {
  if (budget_ == nullptr || bytes == 0) return true;
  ReadBudget::Wake wake = [on = on_budget_] {
    if (on) on();
  };
  if (!budget_->Reserve(ticket_, reserved_, bytes, std::move(wake))) return false;
  reserved_ += bytes;
  return true;
}

base::Status PacketReader::fill() {
  size_t unparsed = end_ - start_;
  if (start_ > 0) {
    if (unparsed > 0) std::memmove(data_.get(), data_.get() + start_, unparsed);
    start_ = 0;
    end_ = unparsed;
  }
  if (capacity_ - end_ < kMinReadSpace) {
    // Past kMaxUnparsed the next read fails anyway, so the buffer never
    // needs to be larger than that plus one read.
    size_t capacity = std::min(2 * capacity_ + kMinReadSpace, kMaxUnparsed + kMinReadSpace);
    // The read buffer counts at its largest capacity seen.
    if (capacity > read_capacity_ && !reserve(capacity - read_capacity_)) return base::Fail(BudgetWait());
    read_capacity_ = std::max(read_capacity_, capacity);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (unparsed > 0) std::memcpy(grown.get(), data_.get(), unparsed);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  auto n = transport_.Read(data_.get() + end_, capacity_ - end_);
  if (!n) return base::Fail(std::move(n.error()));
  end_ += *n;
  if (end_ - start_ > kMaxUnparsed) return base::Fail(ProtocolError(kDataOverflow));
  return base::Ok();
}

base::Result<Packet> PacketReader::ReadPacket(std::string& buffer) {
  bool& assembling = assembling_;
  Packet& packet = packet_;
  if (!assembling) {
    // Between packets, large buffers go back to the allocator: what they
    // held has been handed on (and the budget still counts them, for what
    // was made of it).
    if (buffer.capacity() > kKeptCapacity) {
      std::string().swap(buffer);
    } else {
      buffer.clear();
    }
    if (start_ == end_ && capacity_ > kKeptCapacity) {
      data_.reset();
      capacity_ = start_ = end_ = 0;
    }
  }
  for (;;) {
    ParsedFrame parsed = ParseFrame(std::string_view(data_.get() + start_, end_ - start_));
    if (parsed.status == ParseStatus::kError) {
      return base::Fail(ProtocolError(VarintTooLongError()));
    }
    if (parsed.status == ParseStatus::kIncomplete) {
      if (auto status = fill(); !status) return base::Fail(std::move(status.error()));
      continue;
    }
    const Frame& frame = parsed.frame;
    if (frame.control) {
      start_ += parsed.consumed;
      continue;
    }
    if (frame.id < expected_) return base::Fail(ProtocolError(kIdMonotonicity));
    bool continues = assembling && frame.id == expected_;
    if (continues && frame.kind != packet.kind) return base::Fail(ProtocolError(kKindChange));
    size_t held = continues ? buffer.size() : 0;
    if (frame.data.size() > kMaxPacketData - held) {
      return base::Fail(ProtocolError(kDataOverflow));
    }
    // Grow geometrically but never past the packet limit, so a hostile
    // peer cannot make the buffer twice the largest packet. The growth is
    // reserved before the frame is taken, so a wait for budget leaves it
    // where it is.
    size_t needed = held + frame.data.size();
    size_t capacity = std::min(std::max(needed, 2 * buffer.capacity()), kMaxPacketData);
    if (needed > buffer.capacity() && budget_ != nullptr) {
      // The packet buffer counts at its largest capacity seen.
      if (capacity > packet_capacity_ && !reserve(capacity - packet_capacity_)) return base::Fail(BudgetWait());
      packet_capacity_ = std::max(packet_capacity_, capacity);
    }
    start_ += parsed.consumed;
    if (!continues) {
      expected_ = frame.id;
      assembling = true;
      packet.id = frame.id;
      packet.kind = frame.kind;
      buffer.clear();
    }
    if (needed > buffer.capacity()) {
      // (A fresh string, since reserve on a full one may double on its own.)
      std::string grown;
      grown.reserve(capacity);
      grown.append(buffer);
      buffer.swap(grown);
    }
    buffer.append(frame.data);
    if (frame.done) {
      ++expected_.message;
      packet.data = buffer;
      assembling = false;
      return packet;
    }
  }
}

}  // namespace zembrant::rpc
