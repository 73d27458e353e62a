#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "pkg/common/cryptoutil/loop_tls.h"
#include "pkg/common/engine/admission.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/read_budget.h"

namespace zembrant::engine {

class LoopConnection;

inline constexpr size_t kReceiveChunk = 16384;

// What the loops of one engine share: the receive budget, the counts over
// all loops, and the connections alive, for the engine to wait for.
struct Shared {
  explicit Shared(size_t read_budget) : budget(read_budget) {}

  rpc::ReadBudget budget;
  std::atomic<size_t> open_sockets{0};
  std::atomic<size_t> admitted{0};  // dialling or open, over all loops

  void Born() {
    std::lock_guard lock(live_mu);
    ++live;
  }
  void Died() {
    {
      std::lock_guard lock(live_mu);
      --live;
    }
    live_cv.notify_all();
  }
  void WaitAllDied() {
    std::unique_lock lock(live_mu);
    live_cv.wait(lock, [&] { return live == 0; });
  }

 private:
  std::mutex live_mu;
  std::condition_variable live_cv;
  size_t live = 0;  // guarded by live_mu
};

// What one loop keeps besides its connections: its admission, the dials
// it holds back, and a receive buffer all its connections share.
struct LoopState {
  LoopState(event::Loop& l, Shared& s, size_t max_open) : loop(&l), shared(&s), admission(s.admitted, max_open) {}

  event::Loop* loop;
  Shared* shared;
  Admission admission;
  std::deque<std::shared_ptr<LoopConnection>> queue;
  bool admitting = false;
  // The pulse is a plain timer, not a handle: this outlives the loop.
  bool pulse_armed = false;
  std::unique_ptr<char[]> chunk{new char[kReceiveChunk]};
  cryptoutil::LoopTLS tls;  // outlives the loop's thread: the engine frees it after the loops stop

  // Loop thread only.
  void Enqueue(std::shared_ptr<LoopConnection> conn);
  void Admit();
  void ArmPulse();
};

}  // namespace zembrant::engine
