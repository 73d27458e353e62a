#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/engine/engine.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/pool/task.h"
#include "pkg/common/rpc/invoker.h"

namespace zembrant::fanout {

using DialDone = std::move_only_function<void(base::Result<std::unique_ptr<rpc::Connection>>)>;
// Connects to "address:port", runs the TLS handshake and hands the RPC
// connection over it, or the error, to `done`: on the thread the
// connection's calls then end on too, or at once.
using Dialer = std::function<void(const std::string& target, DialDone done)>;

// The connections of one fan-out: the engine's loops carry every one,
// with at most `window` open at once. Should the loops of every core not
// start (threads or descriptors short), one loop carries them all; should
// not even that start, the fan-out cannot run and Open fails, before any
// host is contacted. Destroying it waits for the last connection to close.
class Connections {
 public:
  static base::Result<Connections> Open(std::shared_ptr<const cryptoutil::TLSConfig> config, size_t window);

  // Valid while this object lives; callable from many threads at once.
  // A task that starts on a loop (Start) and dials from there keeps its
  // connection on that loop and goes on there at each outcome.
  const Dialer& Dial() const { return dial_; }
  const pool::Executor& Start() const { return start_; }

 private:
  Connections() = default;

  std::unique_ptr<engine::Engine> engine_;
  Dialer dial_;
  pool::Executor start_;
};

}  // namespace zembrant::fanout
