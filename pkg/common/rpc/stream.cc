/*
 * Runs the state of one call between the threads that send and receive, the reader that delivers
 * packets, and whoever cancels. Messages pass by view through a single slot, so HandlePacket
 * blocks until Receive has decoded the data. The operation locks are taken before mu_, which is
 * released while frames are written or a message is decoded. The first termination reason sticks.
 * The waker is notified outside mu_, on termination and again if an operation still running then
 * delayed the finish.
 */
#include "pkg/common/rpc/stream.h"

#include "pkg/common/rpc/errors.h"
#include "pkg/common/rpc/payload.h"

namespace zembrant::rpc {

base::Error SendClosedReason() { return GenericError("send closed"); }
base::Error LocalCloseReason() { return GenericError("stream terminated by sending close"); }
base::Error BothHalfClosedReason() {
  return GenericError("stream terminated by both issuing close send");
}
base::Error RemoteCloseReason() { return GenericError("remote closed the stream"); }
base::Error EndOfStreamReason() { return base::Error(kEndOfStream); }

RpcStream::RpcStream(uint64_t id, std::shared_ptr<base::Context> ctx, FrameWriter& writer,
                     std::shared_ptr<Waker> waker, int64_t split_size)
    : id_(id), ctx_(std::move(ctx)), writer_(writer), waker_(std::move(waker)),
      split_size_(split_size) {}

// Fills only reasons that are still empty, so callers can record a different one for a single side
// beforehand. If a send or receive is running, the stream finishes later, when endSendLocked or
// endReceiveLocked sees the last one end.
bool RpcStream::terminateLocked(const base::Error& reason) {
  if (terminated_) return false;
  if (!send_closed_) send_closed_ = reason;
  if (!recv_closed_) recv_closed_ = reason;
  terminated_ = reason;
  closeSlotLocked(reason);
  if (!sending_ && !receiving_) finished_ = true;
  return true;
}

void RpcStream::closeSlotLocked(const base::Error& reason) {
  // The first reason stays, so an end of stream already recorded is not replaced when the stream
  // terminates later.
  if (!slot_closed_) slot_closed_ = reason;
  // Data not yet taken is dropped; data being decoded stays until the
  // receiver is done with it.
  if (slot_ == Slot::kFull) {
    slot_ = Slot::kEmpty;
    slot_data_ = {};
  }
  cv_.notify_all();
}

// Returns true only to the call that finishes the stream. If a receive is still running, that is
// left to endReceiveLocked.
bool RpcStream::endSendLocked() {
  sending_ = false;
  if (terminated_ && !receiving_ && !finished_) {
    finished_ = true;
    return true;
  }
  return false;
}

bool RpcStream::endReceiveLocked() {
  receiving_ = false;
  if (terminated_ && !sending_ && !finished_) {
    finished_ = true;
    return true;
  }
  return false;
}

void RpcStream::terminate(const base::Error& reason) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = terminateLocked(reason);
  }
  if (changed) waker_->Notify();
}

void RpcStream::Cancel(base::Error reason) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    cancelled_ = reason;
    // Has to come before terminateLocked, which would otherwise store the cancellation reason
    // here.
    if (!send_closed_) send_closed_ = EndOfStreamReason();
    changed = terminateLocked(reason);
  }
  if (changed) waker_->Notify();
}

base::Status RpcStream::SendPacket(PacketKind kind, std::string_view data) {
  // Held across all frames, so two packets of this stream never interleave and message numbers
  // follow sending order.
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(mu_);
    // Keeps a termination during the loop from marking the stream finished before this send has
    // ended.
    sending_ = true;
  }
  const uint64_t message_id = ++last_message_id_;
  base::Status result = base::Ok();
  // Ten bytes with a split size of 4 go out as 4, 4 and 2, with done set only on the last frame.
  size_t piece = (split_size_ <= 0) ? data.size() : static_cast<size_t>(split_size_);
  size_t offset = 0;
  // The body runs at least once, so empty data still produces one frame with done set.
  do {
    size_t n = std::min(piece, data.size() - offset);
    bool last = offset + n == data.size();
    {
      // Checked again before each frame, so a cancellation or close stops a long packet partway.
      std::lock_guard lock(mu_);
      // A cancelled stream reports why it was cancelled rather than the
      // end of stream its cancellation marked on the send side.
      if (cancelled_) {
        result = base::Fail(*cancelled_);
      } else if (send_closed_) {
        result = base::Fail(*send_closed_);
      } else if (terminated_) {
        result = base::Fail(*terminated_);
      }
    }
    if (!result) break;
    Frame frame{.id = {id_, message_id}, .kind = kind, .done = last, .control = false,
                .data = data.substr(offset, n)};
    if (auto status = writer_.AddFrame(frame); !status) {
      std::lock_guard lock(mu_);
      // A write that fails after a cancellation reports the cancellation, not the resulting
      // transport error.
      result = base::Fail(cancelled_ ? *cancelled_ : status.error());
      break;
    }
    offset += n;
  } while (offset < data.size());
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = endSendLocked();
  }
  if (changed) waker_->Notify();
  return result;
}

// The caller holds write_mu_ but not mu_, which is locked in here, and has already set sending_.
// Termination is not checked, because Close sends its packet after terminating.
base::Status RpcStream::sendControlLocked(PacketKind kind) {
  const uint64_t message_id = ++last_message_id_;
  Frame frame{.id = {id_, message_id}, .kind = kind, .done = true, .control = false, .data = {}};
  base::Status status = writer_.AddFrame(frame);
  // Flushing sends the packet now instead of when the buffer next fills.
  if (status) status = writer_.Flush();
  bool changed;
  base::Status result = base::Ok();
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      result = base::Fail(*cancelled_);
    } else if (!status) {
      result = status;
    }
    changed = endSendLocked();
  }
  if (changed) waker_->Notify();
  return result;
}

base::Status RpcStream::CloseSend() {
  std::lock_guard write_lock(write_mu_);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (send_closed_ || terminated_) return base::Ok();
    send_closed_ = SendClosedReason();
    // The control packet counts as a send in progress, so the stream is
    // not finished before it is out.
    sending_ = true;
    // The peer has half-closed already, so this side's close ends the call. The stream still
    // finishes only after the packet has been tried.
    if (recv_closed_) changed = terminateLocked(BothHalfClosedReason());
  }
  if (changed) waker_->Notify();
  return sendControlLocked(PacketKind::kCloseSend);
}

base::Status RpcStream::Close() {
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (terminated_) return base::Ok();
    // Must precede terminateLocked, which would otherwise mark an idle stream finished before its
    // packet is out.
    sending_ = true;
    terminateLocked(LocalCloseReason());
  }
  waker_->Notify();
  return sendControlLocked(PacketKind::kClose);
}

base::Status RpcStream::Receive(CallCodec& codec) {
  std::lock_guard read_lock(read_mu_);
  std::unique_lock lock(mu_);
  receiving_ = true;
  cv_.wait(lock, [&] { return slot_ == Slot::kFull || slot_closed_.has_value(); });
  base::Status result = base::Ok();
  if (slot_ == Slot::kFull) {
    // Marks the data as borrowed: a termination during decoding leaves it alone, and HandlePacket
    // keeps waiting. The lock is dropped so that others can cancel meanwhile.
    slot_ = Slot::kInUse;
    std::string_view data = slot_data_;
    lock.unlock();
    result = codec.DecodeResponse(data);
    lock.lock();
    slot_ = Slot::kEmpty;
    slot_data_ = {};
    // Releases HandlePacket, after which the reader may reuse the buffer behind the view.
    cv_.notify_all();
  } else {
    result = base::Fail(*slot_closed_);
  }
  bool changed = endReceiveLocked();
  lock.unlock();
  if (changed) waker_->Notify();
  return result;
}

base::Status RpcStream::HandlePacket(const Packet& packet) {
  std::unique_lock lock(mu_);
  // Late packets for a terminated stream are ignored without an error, so they do not end the
  // connection.
  if (terminated_) return base::Ok();
  switch (packet.kind) {
    case PacketKind::kMessage: {
      // Nobody would take the message, for instance after the peer's CloseSend.
      if (slot_closed_) return base::Ok();
      slot_ = Slot::kFull;
      slot_data_ = packet.data;
      cv_.notify_all();
      // The data lives in the reader's buffer: hold the reader until the
      // receiver is done with it or the slot is closed.
      cv_.wait(lock, [&] { return slot_ == Slot::kEmpty; });
      return base::Ok();
    }
    case PacketKind::kError: {
      base::Error error = DecodeErrorPayload(packet.data);
      // Later sends then fail with the end of stream, while a waiting Receive gets the decoded
      // error through the slot.
      if (!send_closed_) send_closed_ = EndOfStreamReason();
      terminateLocked(error);
      lock.unlock();
      waker_->Notify();
      return base::Ok();
    }
    case PacketKind::kClose: {
      if (!recv_closed_) recv_closed_ = EndOfStreamReason();
      // Closing the slot first makes Receive end with EOF. The termination reason, and the send
      // side if still open, get the remote close instead.
      closeSlotLocked(EndOfStreamReason());
      terminateLocked(RemoteCloseReason());
      lock.unlock();
      waker_->Notify();
      return base::Ok();
    }
    case PacketKind::kCloseSend: {
      if (!recv_closed_) recv_closed_ = EndOfStreamReason();
      closeSlotLocked(EndOfStreamReason());
      // If this side has not half-closed, the call stays open and may go on sending.
      bool changed = send_closed_ && terminateLocked(BothHalfClosedReason());
      lock.unlock();
      if (changed) waker_->Notify();
      return base::Ok();
    }
    case PacketKind::kInvoke: {
      // Returning the failure ends the whole connection, unlike an Error packet, which ends only
      // this stream.
      base::Error error = ProtocolError("invoke on existing stream");
      terminateLocked(error);
      lock.unlock();
      waker_->Notify();
      return base::Fail(error);
    }
    // InvokeMetadata has no case above, so it is rejected here as well.
    default: {
      base::Error error = base::Error::WithClass(
          kInternalErrorClass, base::Error("unknown packet kind: " + KindText(packet.kind)));
      terminateLocked(error);
      lock.unlock();
      waker_->Notify();
      return base::Fail(error);
    }
  }
}

bool RpcStream::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_.has_value();
}

// Can still be false after Terminated turns true, as long as a send or receive is in progress.
bool RpcStream::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::optional<base::Error> RpcStream::TerminationReason() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

}  // namespace zembrant::rpc
