#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/client_protocol.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/read_budget.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// The client side of one connection over a non-blocking transport, for an
// owner that is told when the transport can be read (an event loop): what
// RpcConnection's reader thread does, without a thread. Pump reads and
// hands packets to the ClientProtocol until the transport would block, the
// reader waits for receive budget, the protocol holds a packet for a newer
// stream, or reading has ended. The owner keeps the timers and the threads:
// it arms the call's deadline and watches its context, and calls
// ContextEnded on its own thread. No lock; one thread at a time.
class ClientDriver {
 public:
  // `budget_freed` may run on any thread once budget the reader waited for
  // is given back; the owner then calls BudgetFreed on its own thread.
  // `call_done` runs when a started call has ended (also from StartCall).
  ClientDriver(Transport& transport, ReadBudget* budget, std::function<void()> budget_freed,
               ClientProtocol::CloseTransport close_transport, std::function<void()> call_done);

  // Sends the request; CallInProgress then says whether it waits for its
  // answer. `codec` outlives the call.
  void StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, CallCodec& codec);
  bool CallInProgress() const { return protocol_.CallInProgress(); }
  base::Status CallResult() const { return protocol_.CallResult(); }

  void Pump();
  // Whether the transport's readiness to read matters now.
  bool WantsRead() const { return !reading_stopped_ && !held_ && !budget_wait_; }
  // Budget the reader waited for has been given back: false when it did
  // not wait (nothing to do).
  bool BudgetFreed();
  // The call's context ended with `reason`: an answer that has arrived
  // counts first.
  void ContextEnded(const base::Error& reason);
  // ClientProtocol::Close.
  base::Status Close() { return protocol_.Close(); }

 private:
  bool deliver(const Packet& packet, bool more_at_hand);

  PacketReader reader_;
  ClientProtocol protocol_;
  std::string packet_buffer_;
  bool reading_stopped_ = false;
  bool budget_wait_ = false;  // the reader waits for receive budget
  bool held_ = false;
  Packet held_packet_;
  uint64_t held_stream_ = 0;
};

}  // namespace zembrant::rpc
