#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/dial.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/event/clock.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/common/rpc/read_budget.h"

namespace zembrant::engine {

struct LoopState;

struct EngineOptions {
  // Event loops: 0 means one per core the process may run on, at most kMaxLoops.
  size_t loops = 0;
  // What the large receive buffers of all connections may hold together
  // (see rpc::ReadBudget: 21 places for large answers; readers beyond them
  // wait, they do not fail). With the decoded answers and their log lines
  // it keeps a fan-out of 1,000 large answers under 400 MB.
  size_t read_budget = size_t{192} << 20;
  // Most connections open at once over all loops; 0: no limit. A dial
  // beyond it waits for a connection to close.
  size_t max_connections = 0;
  // The loops' clock (outlives the engine): their timers, the dials'
  // bounds and the lag admission keys on. Null: the running clock. Tests
  // pass one they advance.
  const event::LoopClock* clock = nullptr;
};

// The I/O engine of a fan-out: a few event-loop threads, each the only
// owner of its connections from connect to close. A connection never
// moves between loops and has no thread of its own: the non-blocking
// connect, the TLS handshake and records (a TLSSession over byte buffers),
// the RPC client's frames and packets (rpc::ClientProtocol), the dial bound
// and the call deadline (timers) and the close all run on its loop, driven
// by readiness. The callers are tasks that run on the loops themselves
// (Post, DialThen, InvokeCodecThen): a task that dials from a loop keeps
// its connection there and is told each outcome on that thread, so a host
// costs no wake-up between threads. Callers on other threads may wait
// instead (Dial, InvokeCodec); their dial goes to the loop of the core
// they are on (the loops share the process's cores out among them, see
// event::LoopGroup), so that they and the loop wake each other on one core. Each loop
// handshakes with TLS contexts of its own (cryptoutil::LoopTLS), so that loops on
// different cores share no OpenSSL library context and none of its locks.
//
// Admission (see Admission): a dial starts as soon as it is asked for, up
// to max_connections over all loops, unless the loop is behind with
// its own work (its timers run late: the client is short of CPU) or readers
// wait for receive budget. A dial held back waits in the loop's queue with
// its bound not yet running, so a client short of CPU delays its own dials
// instead of timing them out. A dial that finds no free descriptor while
// other connections are open waits for one of them to close instead of
// failing.
//
// Receive buffers are reserved from one budget shared by all connections.
// A reader that cannot grow within it stops reading (the peer's bytes wait
// in the kernel, the socket leaves epoll) until budget is given back, the
// readers that started first served first; only an answer beyond the
// protocol's packet limit fails. A connection holds its budget until it is destroyed, so the budget
// also stands for the decoded answer and its log line made meanwhile.
//
// The parts: LoopConnection (loop_connection.h) is one connection and its
// phases, over a cryptoutil::TLSSocket and an rpc::ClientDriver; LoopState
// (loop_state.h) is what each loop keeps, its Admission among it; this
// file hands the callers' dials and calls to them.
class Engine {
 public:
  static constexpr size_t kMaxLoops = 8;

  static base::Result<std::unique_ptr<Engine>> Start(EngineOptions options = {});
  // Waits until every connection has closed, then stops the loops.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  using DialDone = std::move_only_function<void(base::Result<std::unique_ptr<rpc::Connection>>)>;

  // Dial's contract and error texts, on a loop, without waiting: `done` gets
  // the connection or the error on the connection's loop (or at once, for
  // an address that does not parse). Called on one of this engine's loops,
  // the connection is that loop's; the connection's calls (InvokeCodecThen)
  // then end on the same thread. `config` outlives the dial.
  void DialThen(const std::string& address, const cryptoutil::TLSConfig& config, std::chrono::nanoseconds timeout,
                DialDone done);
  // DialThen for a caller that waits for the outcome. The connection's
  // Close returns at once; its loop sends close_notify and closes the socket.
  base::Result<std::unique_ptr<rpc::Connection>> Dial(const std::string& address, const cryptoutil::TLSConfig& config,
                                                      std::chrono::nanoseconds timeout = cryptoutil::kDialTimeout);

  // Runs `step` on one of the loops, taken in turn: where a task that will
  // dial starts.
  void Post(std::move_only_function<void()> step);

  rpc::ReadBudget& budget();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  LoopState& loopForDial();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembrant::engine
