#include "pkg/common/rpc/client_driver.h"

#include <utility>

namespace zembrant::rpc {

ClientDriver::ClientDriver(Transport& transport, ReadBudget* budget, std::function<void()> budget_freed,
                           ClientProtocol::CloseTransport close_transport, std::function<void()> call_done)
    : reader_(transport, budget, std::move(budget_freed)), protocol_(transport, std::move(close_transport)) {
  protocol_.SetOnCallDone(std::move(call_done));
}

void ClientDriver::Pump() {
  while (!protocol_.Terminated() && !reading_stopped_ && !held_) {
    auto packet = reader_.ReadPacket(packet_buffer_);
    if (!packet) {
      if (IsWouldBlock(packet.error())) {
        protocol_.Settle();
        break;
      }
      if (IsBudgetWait(packet.error())) {
        // The peer's bytes wait in the transport until the budget has room.
        budget_wait_ = true;
        break;
      }
      reading_stopped_ = true;
      protocol_.ReaderFailed(packet.error());
      break;
    }
    deliver(*packet, reader_.HasUnparsed());
  }
}

// Hands one packet to the protocol and does what it answers; true when the
// next packet may be read.
bool ClientDriver::deliver(const Packet& packet, bool more_at_hand) {
  switch (protocol_.HandlePacket(packet, more_at_hand)) {
    case ClientProtocol::Next::kRead:
      return true;
    case ClientProtocol::Next::kStop:
      reading_stopped_ = true;
      return false;
    case ClientProtocol::Next::kHold:
      // The data stays in packet_buffer_ until it is handed again.
      held_ = true;
      held_packet_ = packet;
      held_stream_ = protocol_.CurrentStreamId();
      return false;
  }
  return false;
}

void ClientDriver::StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, CallCodec& codec) {
  protocol_.StartCall(ctx, path, codec);
  if (protocol_.CallInProgress() && held_ && protocol_.CurrentStreamId() != held_stream_) {
    held_ = false;
    if (deliver(held_packet_, false)) Pump();
  }
}

bool ClientDriver::BudgetFreed() {
  if (!budget_wait_) return false;
  budget_wait_ = false;
  return true;
}

void ClientDriver::ContextEnded(const base::Error& reason) {
  if (!protocol_.CallInProgress()) return;
  Pump();
  if (protocol_.CallInProgress()) protocol_.ContextEnded(reason);
}

}  // namespace zembrant::rpc
