#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/frame_writer.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Zero means the default for every setting.
struct ManagerSettings {
  size_t writer_buffer_size = 0;  // 4,096 bytes
  int64_t split_size = 0;         // 65,536 bytes; negative: no splitting
  bool manual_flush = false;      // only for streaming sends, which clients never make
  std::chrono::milliseconds inactivity_timeout{0};  // only for serving sides
};

inline constexpr size_t kDefaultSplitSize = 65536;

// Reasons a stream records when its sides close.
base::Error SendClosedReason();      // rpc: send closed
base::Error LocalCloseReason();      // rpc: stream terminated by sending close
base::Error BothHalfClosedReason();  // rpc: stream terminated by both issuing close send
base::Error RemoteCloseReason();     // rpc: remote closed the stream
base::Error EndOfStreamReason();     // EOF

// The rules of the client side of one connection, with no thread and no
// lock of its own: its owner (an event loop, or RpcConnection under its
// lock) starts calls, hands it every packet read, and tells it when a
// call's context ends. It writes frames through a FrameWriter over
// `transport`, and closes the transport through `close_transport` when the
// connection ends.
//
// One call at a time, on streams 1, 2, ...: StartCall sends the request
// (Invoke, Message and CloseSend leave in one write when small) and the
// call then waits for its answer; it ends when a packet, a context end or
// the connection's end settles it, which runs `on_call_done`.
class ClientProtocol {
 public:
  using CloseTransport = std::function<base::Status()>;

  ClientProtocol(Transport& transport, CloseTransport close_transport, ManagerSettings settings = {});
  ClientProtocol(const ClientProtocol&) = delete;
  ClientProtocol& operator=(const ClientProtocol&) = delete;

  // Runs when a started call has ended (also from inside StartCall).
  void SetOnCallDone(std::function<void()> on_call_done) { on_call_done_ = std::move(on_call_done); }

  // Opens the next stream and sends the request. `codec` must stay alive
  // until the call is done; the answer is decoded straight from the
  // reader's buffer into it.
  void StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, CallCodec& codec);
  bool CallInProgress() const { return calling_; }
  // The outcome of the call that ended last.
  base::Status CallResult() const { return result_; }

  // What the reader does after a packet.
  enum class Next {
    kRead,  // read the next packet
    kHold,  // keep this packet and hand it again once a newer stream is open
    kStop,  // read nothing more
  };
  //
  // With `more_at_hand` the reader says that more bytes are buffered
  // already: a call this packet settled ends only once those have been
  // handed too (or on Settle), so that an agent's CloseSend sent with its
  // answer is seen before the call closes its stream (and no Close goes
  // out). Only a reader that never blocks may pass it.
  Next HandlePacket(const Packet& packet, bool more_at_hand = false);
  // Ends a call left settled by HandlePacket with `more_at_hand`.
  void Settle() { endSettledCall(); }
  // Reading failed (transport error, end of stream, a packet rule broken).
  void ReaderFailed(const base::Error& error);
  // The current call's context ended, with its error as `reason`.
  void ContextEnded(const base::Error& reason);
  // Ends the connection ("manager closed: Close called"); a call in
  // progress fails with "context canceled". Returns the transport's close.
  base::Status Close();

  bool Terminated() const { return termination_.has_value(); }
  const std::optional<base::Error>& Termination() const { return termination_; }
  // Changes whenever a newer stream becomes current (for a held packet).
  uint64_t CurrentStreamId() const { return current_ ? current_->id : 0; }

 private:
  struct Stream {
    uint64_t id = 0;
    uint64_t last_message_id = 0;
    std::optional<base::Error> send_closed;
    std::optional<base::Error> recv_closed;
    std::optional<base::Error> terminated;
    std::optional<base::Error> cancelled;
    std::optional<base::Error> slot_closed;
    CallCodec* receiver = nullptr;  // while the call waits for its answer
  };

  base::Status sendPacket(Stream& s, PacketKind kind, std::string_view data);
  base::Status sendControl(Stream& s, PacketKind kind);
  base::Status closeSend(Stream& s);
  base::Status closeStream(Stream& s);
  // Hands a packet to the current stream, or says whether to hold or
  // drop it (an old stream's) or to stop (a call the peer tries to start).
  Next routePacket(const Packet& packet);
  base::Status streamHandle(Stream& s, const Packet& packet);
  // Ends the call whose receive has ended, once the event that ended it
  // has been handled in full (so that, say, a CloseSend that closed the
  // receive side has also terminated the stream before the call closes it).
  void endSettledCall();
  void terminateStream(Stream& s, const base::Error& reason);
  void closeSlot(Stream& s, const base::Error& reason);
  void cancelStream(Stream& s, const base::Error& reason);
  // Steps after the answer (or its failure): close the stream, combine.
  void finishCall(base::Status received);
  void endCall(base::Status result);
  // `broken`: why the connection broke, named in the waiting call's error.
  void terminate(const base::Error& reason, const base::Error* broken);

  CloseTransport close_transport_;
  const ManagerSettings settings_;
  FrameWriter writer_;
  std::function<void()> on_call_done_;

  std::unique_ptr<Stream> current_;
  uint64_t last_stream_id_ = 0;
  std::optional<base::Error> termination_;
  std::optional<base::Status> transport_closed_;

  bool calling_ = false;
  std::optional<base::Status> received_;  // a receive that ended, not yet settled
  base::Status result_ = base::Ok();
  std::string encode_buffer_;  // reused by every call
  std::string metadata_;
};

// The error of a call whose connection broke while it waited:
// "context canceled (connection closed: CAUSE)".
base::Error CanceledByBrokenConnection(const base::Error& cause);

}  // namespace zembrant::rpc
