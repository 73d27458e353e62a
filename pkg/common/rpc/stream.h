#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/frame_writer.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/waker.h"

namespace zembrant::rpc {

// Reasons a stream records when its sides close.
base::Error SendClosedReason();             // rpc: send closed
base::Error LocalCloseReason();             // rpc: stream terminated by sending close
base::Error BothHalfClosedReason();         // rpc: stream terminated by both issuing close send
base::Error RemoteCloseReason();            // rpc: remote closed the stream
base::Error EndOfStreamReason();            // EOF

// One call on a connection. The caller sends and receives; the reader
// thread hands it the packets with its ID; the watcher cancels it.
//
// States: open -> send closed -> terminated (with a reason) -> finished
// (terminated and no send or receive in progress). Every transition happens
// once, under the state lock. Sends hold the write lock and receives the
// read lock for their whole length.
class RpcStream {
 public:
  // `writer` is the connection's; `waker` is told of termination and of
  // the stream finishing. `split_size` <= 0 means no splitting.
  RpcStream(uint64_t id, std::shared_ptr<base::Context> ctx, FrameWriter& writer,
            std::shared_ptr<Waker> waker, int64_t split_size);

  uint64_t id() const { return id_; }
  const std::shared_ptr<base::Context>& context() const { return ctx_; }

  // Sends a packet with data (Invoke, InvokeMetadata, Message), split into
  // frames. Frames reach the transport when the writer's buffer fills.
  base::Status SendPacket(PacketKind kind, std::string_view data);
  // Half-closes: marks send closed and sends CloseSend, flushing the writer.
  // Does nothing if send is closed or the stream is terminated.
  base::Status CloseSend();
  // Terminates the stream and sends Close, unless it is terminated already.
  base::Status Close();
  // Waits for one message and decodes it with `codec`. The data is the
  // reader's buffer; the reader waits until this returns.
  base::Status Receive(CallCodec& codec);

  // Reader thread: a packet with this stream's ID. An error ends the connection.
  base::Status HandlePacket(const Packet& packet);
  // Ends the stream with `reason` unless it is terminated already.
  void Cancel(base::Error reason);

  bool Terminated() const;
  bool Finished() const;
  // The termination reason, once terminated.
  std::optional<base::Error> TerminationReason() const;

 private:
  enum class Slot { kEmpty, kFull, kInUse };

  // Each returns true when the stream changed so that the waker must be told.
  bool terminateLocked(const base::Error& reason);
  void closeSlotLocked(const base::Error& reason);
  bool endSendLocked();
  bool endReceiveLocked();
  void terminate(const base::Error& reason);
  base::Status sendControlLocked(PacketKind kind);  // holds write_mu_

  const uint64_t id_;
  const std::shared_ptr<base::Context> ctx_;
  FrameWriter& writer_;
  const std::shared_ptr<Waker> waker_;
  const int64_t split_size_;

  std::mutex write_mu_;        // serialises sends
  uint64_t last_message_id_ = 0;  // guarded by write_mu_
  std::mutex read_mu_;         // serialises receives

  mutable std::mutex mu_;      // the state lock
  std::condition_variable cv_; // hand-off slot changes
  std::optional<base::Error> send_closed_;   // guarded by mu_
  std::optional<base::Error> recv_closed_;   // guarded by mu_
  std::optional<base::Error> terminated_;    // guarded by mu_
  std::optional<base::Error> cancelled_;     // guarded by mu_
  bool finished_ = false;                    // guarded by mu_
  bool sending_ = false;                     // guarded by mu_
  bool receiving_ = false;                   // guarded by mu_
  Slot slot_ = Slot::kEmpty;                 // guarded by mu_
  std::string_view slot_data_;               // guarded by mu_
  std::optional<base::Error> slot_closed_;   // guarded by mu_
};

}  // namespace zembrant::rpc
