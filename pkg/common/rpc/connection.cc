/*
 * Makes one unary call on a stream of its own: metadata if the context has any, then the path, the
 * encoded request and the end of sending, after which the codec receives the answer. A failed step
 * skips the rest, but the stream is still closed.
 */
#include "pkg/common/rpc/connection.h"

#include "pkg/common/rpc/payload.h"

namespace zembrant::rpc {

// manager_ uses *transport_, so transport_ must stay declared first: it is then built earlier and
// destroyed later.
RpcConnection::RpcConnection(std::unique_ptr<Transport> transport, ManagerSettings settings)
    : transport_(std::move(transport)), manager_(*transport_, settings) {}

RpcConnection::~RpcConnection() { (void)manager_.Close(); }

base::Status RpcConnection::Close() { return manager_.Close(); }

base::Status RpcConnection::InvokeCodec(const std::shared_ptr<base::Context>& ctx,
                                        std::string_view path, CallCodec& codec) {
  auto opened = manager_.NewStream(ctx);
  if (!opened) return base::Fail(std::move(opened.error()));
  std::shared_ptr<RpcStream> stream = std::move(*opened);

  base::Status result = base::Ok();
  {
    std::lock_guard call_lock(call_mu_);
    metadata_.clear();
    for (const auto& [key, value] : ctx->metadata()) AppendMetadataEntry(metadata_, key, value);
    encode_buffer_.clear();
    // Encoded before anything is sent, so a bad request never reaches the agent as a half-made
    // call.
    result = codec.EncodeRequest(encode_buffer_);
    if (result && !metadata_.empty()) result = stream->SendPacket(PacketKind::kInvokeMetadata, metadata_);
    if (result) result = stream->SendPacket(PacketKind::kInvoke, path);
    if (result) result = stream->SendPacket(PacketKind::kMessage, encode_buffer_);
    if (result) result = stream->CloseSend();
    if (result) result = stream->Receive(codec);
  }
  base::Status closed = stream->Close();
  if (!result && !closed) return base::Fail(base::Error::Combine(result.error(), closed.error()));
  if (!result) return result;
  return closed;
}

}  // namespace zembrant::rpc
