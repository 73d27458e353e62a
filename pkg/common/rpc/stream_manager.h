#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/rpc/frame_writer.h"
#include "pkg/common/rpc/packet_reader.h"
#include "pkg/common/rpc/stream.h"
#include "pkg/common/rpc/thread.h"
#include "pkg/common/rpc/transport.h"
#include "pkg/common/rpc/waker.h"

namespace zembrant::rpc {

// Zero means the default for every setting.
struct ManagerSettings {
  size_t writer_buffer_size = 0;  // 4,096 bytes
  int64_t split_size = 0;         // 65,536 bytes; negative: no splitting
  bool manual_flush = false;      // only for streaming sends, which clients never make
  std::chrono::milliseconds inactivity_timeout{0};  // only for serving sides
};

inline constexpr size_t kDefaultSplitSize = 65536;

// Runs the streams of one client connection, one at a time: a reader thread
// hands incoming packets to the current stream, a watcher thread ends a
// stream when its call's context ends (and the whole connection if the
// stream was still busy, which closes the transport). Once terminated, the
// manager keeps its first reason for good and every new stream fails with it.
class StreamManager {
 public:
  // `transport` must outlive the manager. Starts both threads; writes nothing.
  StreamManager(Transport& transport, ManagerSettings settings = {});
  ~StreamManager();  // Close()
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Opens the next stream (IDs 1, 2, ...) once the previous one is done.
  base::Result<std::shared_ptr<RpcStream>> NewStream(const std::shared_ptr<base::Context>& ctx);

  // Terminates with "manager closed: Close called", waits for both threads
  // and returns the result of closing the transport. Sends nothing.
  base::Status Close();

  // The termination reason, once terminated.
  std::optional<base::Error> Termination() const;

 private:
  void runReader();
  void runWatcher();
  void terminate(const base::Error& reason);
  // The watcher gives the slot back; so does a failed open.
  void releaseSlotLocked();

  Transport& transport_;
  const ManagerSettings settings_;
  FrameWriter writer_;
  PacketReader reader_;  // reader thread only
  const std::shared_ptr<Waker> waker_;

  // Guarded by waker_->mu.
  bool slot_taken_ = false;
  uint64_t last_stream_id_ = 0;
  std::shared_ptr<RpcStream> current_;
  std::shared_ptr<RpcStream> handoff_;  // opened, not yet taken by the watcher
  std::optional<base::Error> termination_;
  std::optional<base::Status> transport_closed_;
  bool reader_ended_ = false;
  bool watcher_ended_ = false;

  std::mutex join_mu_;  // Close joins the threads once
  SmallThread reader_thread_;
  SmallThread watcher_thread_;
};

}  // namespace zembrant::rpc
