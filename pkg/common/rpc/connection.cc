#include "pkg/common/rpc/connection.h"

namespace zembrant::rpc {
namespace {

base::Error contextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error(base::kContextCanceled);
}

}  // namespace

RpcConnection::RpcConnection(std::unique_ptr<Transport> transport, ManagerSettings settings)
    : transport_(std::move(transport)),
      reader_(*transport_),
      protocol_(*transport_, [this] { return transport_->Close(); }, settings) {
  protocol_.SetOnCallDone([this] { cv_.notify_all(); });
  if (auto started = reader_thread_.Start([this] { runReader(); }); !started) {
    std::lock_guard lock(mu_);
    reader_ended_ = true;
    protocol_.ReaderFailed(started.error());
  }
}

RpcConnection::~RpcConnection() { (void)Close(); }

std::optional<base::Error> RpcConnection::Termination() const {
  std::lock_guard lock(mu_);
  return protocol_.Termination();
}

base::Status RpcConnection::InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                                        CallCodec& codec) {
  std::lock_guard call_lock(call_mu_);
  // Cancelling wakes the wait below; a deadline needs no callback.
  uint64_t wake = ctx->AddCancelCallback([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  protocol_.StartCall(ctx, path, codec);
  cv_.notify_all();  // a reader holding a packet for this newer stream
  while (protocol_.CallInProgress()) {
    if (ctx->Done()) {
      protocol_.ContextEnded(contextError(*ctx));
      continue;
    }
    if (auto deadline = ctx->Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  base::Status result = protocol_.CallResult();
  lock.unlock();
  ctx->RemoveCancelCallback(wake);
  cv_.notify_all();
  return result;
}

void RpcConnection::runReader() {
  std::string buffer;
  for (;;) {
    auto packet = reader_.ReadPacket(buffer);
    std::unique_lock lock(mu_);
    if (!packet) {
      protocol_.ReaderFailed(packet.error());
      break;
    }
    bool stop = false;
    for (;;) {
      ClientProtocol::Next next = protocol_.HandlePacket(*packet);
      if (next == ClientProtocol::Next::kRead) break;
      uint64_t seen = protocol_.CurrentStreamId();
      // Stop: read nothing more until the connection ends. Hold: wait for
      // a newer stream and hand the packet again.
      cv_.wait(lock, [&] {
        return protocol_.Terminated() || (next == ClientProtocol::Next::kHold && protocol_.CurrentStreamId() != seen);
      });
      if (protocol_.Terminated()) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  std::lock_guard lock(mu_);
  reader_ended_ = true;
  cv_.notify_all();
}

base::Status RpcConnection::Close() {
  base::Status closed = base::Ok();
  {
    std::lock_guard lock(mu_);
    closed = protocol_.Close();
  }
  cv_.notify_all();
  std::lock_guard join_lock(join_mu_);
  reader_thread_.Join();
  return closed;
}

}  // namespace zembrant::rpc
