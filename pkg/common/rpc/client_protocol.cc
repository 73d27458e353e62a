#include "pkg/common/rpc/client_protocol.h"

#include "pkg/common/rpc/errors.h"
#include "pkg/common/rpc/payload.h"

namespace zembrant::rpc {
namespace {

base::Error managerClosed(base::Error inner) {
  return base::Error::WithClass(kManagerClosedClass, std::move(inner));
}

base::Error contextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error(base::kContextCanceled);
}

}  // namespace

base::Error SendClosedReason() { return GenericError("send closed"); }
base::Error LocalCloseReason() { return GenericError("stream terminated by sending close"); }
base::Error BothHalfClosedReason() { return GenericError("stream terminated by both issuing close send"); }
base::Error RemoteCloseReason() { return GenericError("remote closed the stream"); }
base::Error EndOfStreamReason() { return base::Error(kEndOfStream); }

base::Error CanceledByBrokenConnection(const base::Error& cause) {
  std::string text = cause.Text();
  // A transport names the operation and the peer ("read 10.0.0.7:1337: ...");
  // the host's line carries the address already.
  if (text.starts_with("read ")) {
    if (size_t colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
  }
  return base::Error(std::string(base::kContextCanceled) + " (connection closed: " + text + ")");
}

ClientProtocol::ClientProtocol(Transport& transport, CloseTransport close_transport, ManagerSettings settings)
    : close_transport_(std::move(close_transport)),
      settings_(settings),
      writer_(transport, settings.writer_buffer_size) {}

void ClientProtocol::StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                               CallCodec& codec) {
  calling_ = true;
  result_ = base::Ok();
  metadata_.clear();
  for (const auto& [key, value] : ctx->metadata()) AppendMetadataEntry(metadata_, key, value);

  // Opening the stream.
  if (termination_) return endCall(base::Fail(*termination_));
  if (ctx->Done()) return endCall(base::Fail(contextError(*ctx)));
  if (current_) {
    if (base::Status closed = closeStream(*current_); !closed) return endCall(closed);
  }
  auto stream = std::make_unique<Stream>();
  stream->id = last_stream_id_ + 1;
  writer_.Discard();
  ++last_stream_id_;
  current_ = std::move(stream);
  Stream& s = *current_;

  encode_buffer_.clear();
  base::Status sent = codec.EncodeRequest(encode_buffer_);
  if (sent && !metadata_.empty()) sent = sendPacket(s, PacketKind::kInvokeMetadata, metadata_);
  if (sent) sent = sendPacket(s, PacketKind::kInvoke, path);
  if (sent) sent = sendPacket(s, PacketKind::kMessage, encode_buffer_);
  if (sent) sent = closeSend(s);
  if (!sent) return finishCall(sent);
  if (s.slot_closed) return finishCall(base::Fail(*s.slot_closed));
  s.receiver = &codec;
}

ClientProtocol::Next ClientProtocol::HandlePacket(const Packet& packet, bool more_at_hand) {
  Next next = routePacket(packet);
  if (!more_at_hand || next != Next::kRead) endSettledCall();
  return next;
}

void ClientProtocol::ReaderFailed(const base::Error& error) {
  terminate(managerClosed(error), &error);
  endSettledCall();
}

void ClientProtocol::ContextEnded(const base::Error& reason) {
  // Only a call still waiting is affected; a finished stream needs nothing.
  if (!calling_ || !current_) return;
  cancelStream(*current_, reason);
  terminate(reason, nullptr);
  endSettledCall();
}

base::Status ClientProtocol::Close() {
  terminate(managerClosed(base::Error("Close called")), nullptr);
  endSettledCall();
  return transport_closed_.value_or(base::Ok());
}

base::Status ClientProtocol::sendPacket(Stream& s, PacketKind kind, std::string_view data) {
  const uint64_t message_id = ++s.last_message_id;
  int64_t split = settings_.split_size == 0 ? int64_t(kDefaultSplitSize) : settings_.split_size;
  // A cancelled stream reports why it was cancelled rather than the end
  // of stream its cancellation marked on the send side.
  auto open = [&s]() -> base::Status {
    if (s.cancelled) return base::Fail(*s.cancelled);
    if (s.send_closed) return base::Fail(*s.send_closed);
    if (s.terminated) return base::Fail(*s.terminated);
    return base::Ok();
  };
  base::Status sent = writer_.AddPacket({s.id, message_id}, kind, data, split <= 0 ? 0 : size_t(split), open);
  if (!sent && s.cancelled) return base::Fail(*s.cancelled);
  return sent;
}

base::Status ClientProtocol::sendControl(Stream& s, PacketKind kind) {
  const uint64_t message_id = ++s.last_message_id;
  Frame frame{.id = {s.id, message_id}, .kind = kind, .done = true, .control = false, .data = {}};
  base::Status status = writer_.AddFrame(frame);
  if (status) status = writer_.Flush();
  if (s.cancelled) return base::Fail(*s.cancelled);
  return status;
}

base::Status ClientProtocol::closeSend(Stream& s) {
  if (s.send_closed || s.terminated) return base::Ok();
  s.send_closed = SendClosedReason();
  if (s.recv_closed) terminateStream(s, BothHalfClosedReason());
  return sendControl(s, PacketKind::kCloseSend);
}

base::Status ClientProtocol::closeStream(Stream& s) {
  if (s.terminated) return base::Ok();
  terminateStream(s, LocalCloseReason());
  return sendControl(s, PacketKind::kClose);
}

void ClientProtocol::terminateStream(Stream& s, const base::Error& reason) {
  if (s.terminated) return;
  if (!s.send_closed) s.send_closed = reason;
  if (!s.recv_closed) s.recv_closed = reason;
  s.terminated = reason;
  closeSlot(s, reason);
}

void ClientProtocol::closeSlot(Stream& s, const base::Error& reason) {
  if (!s.slot_closed) s.slot_closed = reason;
  if (s.receiver != nullptr) {
    s.receiver = nullptr;
    received_ = base::Fail(*s.slot_closed);
  }
}

void ClientProtocol::endSettledCall() {
  if (!received_) return;
  base::Status received = std::move(*received_);
  received_.reset();
  finishCall(std::move(received));
}

void ClientProtocol::cancelStream(Stream& s, const base::Error& reason) {
  if (s.terminated) return;
  s.cancelled = reason;
  if (!s.send_closed) s.send_closed = EndOfStreamReason();
  terminateStream(s, reason);
}

void ClientProtocol::finishCall(base::Status received) {
  base::Status closed = closeStream(*current_);
  if (!received && !closed) return endCall(base::Fail(base::Error::Combine(received.error(), closed.error())));
  if (!received) return endCall(received);
  endCall(closed);
}

void ClientProtocol::endCall(base::Status result) {
  result_ = std::move(result);
  calling_ = false;
  if (on_call_done_) on_call_done_();
}

base::Status ClientProtocol::streamHandle(Stream& s, const Packet& packet) {
  if (s.terminated) return base::Ok();
  switch (packet.kind) {
    case PacketKind::kMessage: {
      if (s.slot_closed || s.receiver == nullptr) return base::Ok();
      CallCodec* receiver = s.receiver;
      s.receiver = nullptr;
      received_ = receiver->DecodeResponse(packet.data);
      return base::Ok();
    }
    case PacketKind::kError: {
      base::Error error = DecodeErrorPayload(packet.data);
      if (!s.send_closed) s.send_closed = EndOfStreamReason();
      terminateStream(s, error);
      return base::Ok();
    }
    case PacketKind::kClose:
      if (!s.recv_closed) s.recv_closed = EndOfStreamReason();
      closeSlot(s, EndOfStreamReason());
      terminateStream(s, RemoteCloseReason());
      return base::Ok();
    case PacketKind::kCloseSend:
      if (!s.recv_closed) s.recv_closed = EndOfStreamReason();
      closeSlot(s, EndOfStreamReason());
      if (s.send_closed) terminateStream(s, BothHalfClosedReason());
      return base::Ok();
    case PacketKind::kInvoke: {
      base::Error error = ProtocolError("invoke on existing stream");
      terminateStream(s, error);
      return base::Fail(error);
    }
    default: {
      base::Error error =
          base::Error::WithClass(kInternalErrorClass, base::Error("unknown packet kind: " + KindText(packet.kind)));
      terminateStream(s, error);
      return base::Fail(error);
    }
  }
}

ClientProtocol::Next ClientProtocol::routePacket(const Packet& packet) {
  if (termination_) return Next::kStop;
  if (current_ && packet.id.stream == current_->id) {
    if (base::Status status = streamHandle(*current_, packet); !status) {
      terminate(managerClosed(status.error()), nullptr);
      return Next::kStop;
    }
    return Next::kRead;
  }
  if (current_ && current_->id > packet.id.stream) return Next::kRead;  // an old stream's packet
  // A packet for a stream this client has not opened.
  if (current_) cancelStream(*current_, base::Error(base::kContextCanceled));
  // The peer tries to start a call: a client never accepts one.
  if (packet.kind == PacketKind::kInvoke || packet.kind == PacketKind::kInvokeMetadata) return Next::kStop;
  return Next::kHold;
}

void ClientProtocol::terminate(const base::Error& reason, const base::Error* broken) {
  if (termination_) return;
  termination_ = reason;
  transport_closed_ = close_transport_();
  if (current_ && !current_->terminated) {
    cancelStream(*current_, broken != nullptr ? CanceledByBrokenConnection(*broken)
                                              : base::Error(base::kContextCanceled));
  }
}

}  // namespace zembrant::rpc
