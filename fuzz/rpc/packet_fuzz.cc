// What a hostile agent can send: the input is the agent's side of the
// connection. It goes through a PacketReader directly, in chunks whose sizes
// come from the input, and through a whole RpcConnection making one call.
// Neither may crash, hang past the call's deadline, or allocate beyond the
// reader's limits.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pkg/common/rpc/connection.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/payload.h"
#include "pkg/common/rpc/pipe_transport.h"
#include "proto/portal/client.h"
#include "proto/portal/encoding.h"

namespace {

namespace base = zembrant::base;
namespace rpc = zembrant::rpc;
namespace pp = zembrant::portal;

// Hands out the input in reads of varying size, then end of stream.
class ChunkTransport : public rpc::Transport {
 public:
  ChunkTransport(std::string_view data, uint8_t seed) : data_(data), seed_(seed | 1) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (data_.empty()) return base::Fail(rpc::kEndOfStream);
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    size_t n = std::min({size, data_.size(), size_t{1} + seed_ * 97});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string_view data_;
  uint8_t seed_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void readAll(std::string_view input) {
  uint8_t seed = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  ChunkTransport transport(input, seed);
  rpc::PacketReader reader(transport);
  std::string buffer;
  rpc::PacketId last{0, 0};
  for (;;) {
    auto packet = reader.ReadPacket(buffer);
    if (!packet) break;
    check(packet->data.size() <= rpc::PacketReader::kMaxPacketData);
    // IDs rise (the expected message ID wraps after UINT64_MAX).
    check(packet->id > last || last.message == UINT64_MAX);
    check(packet->id.stream != 0);
    last = packet->id;
    (void)rpc::KindText(packet->kind);
    if (packet->kind == rpc::PacketKind::kError) (void)rpc::DecodeErrorPayload(packet->data);
    if (packet->kind == rpc::PacketKind::kInvokeMetadata) (void)rpc::DecodeMetadata(packet->data);
  }
  // Growth is 2x + 4,096 from below the unparsed limit, so it stays bounded.
  check(reader.ReadCapacity() <= 2 * (rpc::PacketReader::kMaxUnparsed + 4096) + 4096);
}

void callAgainst(std::string_view input) {
  auto [client_end, agent_end] = rpc::NewPipe(size_t{8} << 20);
  rpc::Transport* agent = agent_end.get();
  std::thread peer([agent, input] {
    // Read the request (one write), answer with the input, hang up.
    char buf[4096];
    (void)agent->Read(buf, sizeof buf);
    (void)agent->Write(input);
    (void)agent->Close();
  });
  {
    rpc::RpcConnection connection(std::move(client_end));
    pp::PortalClient client(connection);
    pp::CommandRequest request;
    request.set_name("uptime");
    auto start = std::chrono::steady_clock::now();
    auto ctx = base::Context::WithTimeout(std::chrono::seconds(2));
    auto response = client.RunCommand(ctx, request);
    ctx->Cancel();
    check(std::chrono::steady_clock::now() - start < std::chrono::seconds(4));
    if (response) check(pp::kPortalEncoding.Marshal(*response).has_value());
    (void)connection.Close();
  }
  peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  readAll(input);
  callAgainst(input);
  return 0;
}
