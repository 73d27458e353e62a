// What a hostile agent can send: the input is the agent's side of the
// connection. It goes through a PacketReader directly, in chunks whose sizes
// come from the input, and through the client protocol making one call,
// driven without threads as the event loops drive it. Neither may crash,
// leave the call unended, or allocate beyond the reader's limits.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/chunks.h"
#include "pkg/common/rpc/client_protocol.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/payload.h"
#include "pkg/common/rpc/read_budget.h"
#include "proto/portal/client.h"
#include "proto/portal/encoding.h"

namespace {

namespace base = zembrant::base;
namespace rpc = zembrant::rpc;
namespace pp = zembrant::portal;
using zembrant::fuzz::Check;
using zembrant::fuzz::ChunkSizes;
using zembrant::fuzz::ChunkTransport;

void readAll(std::string_view input) {
  uint8_t seed = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  ChunkTransport transport(input, seed);
  rpc::PacketReader reader(transport);
  std::string buffer;
  rpc::PacketId last{0, 0};
  for (;;) {
    auto packet = reader.ReadPacket(buffer);
    if (!packet) break;
    Check(packet->data.size() <= rpc::PacketReader::kMaxPacketData);
    // IDs rise (the expected message ID wraps after UINT64_MAX).
    Check(packet->id > last || last.message == UINT64_MAX);
    Check(packet->id.stream != 0);
    last = packet->id;
    (void)rpc::KindText(packet->kind);
    if (packet->kind == rpc::PacketKind::kError) (void)rpc::DecodeErrorPayload(packet->data);
    if (packet->kind == rpc::PacketKind::kInvokeMetadata) (void)rpc::DecodeMetadata(packet->data);
  }
  // Growth is 2x + 4,096 from below the unparsed limit, so it stays bounded.
  Check(reader.ReadCapacity() <= 2 * (rpc::PacketReader::kMaxUnparsed + 4096) + 4096);
}

// The input as what the agent sends after the request, handed to the
// client's protocol the way an event loop does: in chunks, each read ending
// in "would block" until more arrives, and the end of stream last. No
// thread: the call must end by the end of the input (or by its context).
class FeedTransport : public rpc::Transport {
 public:
  FeedTransport(std::string_view data, uint8_t seed) : data_(data), sizes_(seed) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (available_ == 0) {
      if (data_.empty()) return base::Fail(rpc::kEndOfStream);
      return base::Fail(rpc::WouldBlock());
    }
    size_t n = std::min(size, available_);
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    available_ -= n;
    return n;
  }
  base::Status Write(std::string_view data) override {
    written_ += data.size();
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  // Makes the next chunk readable; false once the input is used up.
  bool Arrive() {
    if (data_.empty()) return false;
    available_ = sizes_.Next(data_.size());
    return true;
  }
  size_t written() const { return written_; }

 private:
  std::string_view data_;
  ChunkSizes sizes_;
  size_t available_ = 0;
  size_t written_ = 0;
};

void callAgainst(std::string_view input) {
  FeedTransport transport(input, input.empty() ? 0 : static_cast<uint8_t>(input[input.size() / 2]));
  rpc::ReadBudget budget(size_t{16} << 20);
  rpc::PacketReader reader(transport, &budget);
  bool closed = false;
  rpc::ClientProtocol protocol(transport, [&] {
    closed = true;
    return base::Ok();
  });
  pp::CommandRequest request;
  request.set_name("uptime");
  pp::CommandResponse response;
  rpc::EncodingCodec codec(pp::kPortalEncoding, request, response);
  auto ctx = base::Context::WithCancel();
  protocol.StartCall(ctx, pp::kRunCommandPath, codec);
  Check(protocol.CallInProgress());
  Check(transport.written() == 45);  // Invoke, Message and CloseSend in one write

  std::string buffer;
  bool reading = true;
  while (reading && protocol.CallInProgress()) {
    auto packet = reader.ReadPacket(buffer);
    if (!packet) {
      if (rpc::IsWouldBlock(packet.error()) && transport.Arrive()) continue;
      protocol.ReaderFailed(packet.error());
      break;
    }
    switch (protocol.HandlePacket(*packet)) {
      case rpc::ClientProtocol::Next::kRead:
        break;
      case rpc::ClientProtocol::Next::kHold:
      case rpc::ClientProtocol::Next::kStop:
        reading = false;
        break;
    }
  }
  // Whatever is left, the caller's context ends the call.
  if (protocol.CallInProgress()) protocol.ContextEnded(base::Error(base::kContextDeadlineExceeded));
  Check(!protocol.CallInProgress());
  base::Status result = protocol.CallResult();
  if (result) Check(pp::kPortalEncoding.Marshal(response).has_value());
  (void)protocol.Close();
  Check(closed);
  Check(budget.used() <= size_t{16} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  readAll(input);
  callAgainst(input);
  return 0;
}
