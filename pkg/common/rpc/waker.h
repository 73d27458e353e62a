#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/common/base/context.h"

namespace zembrant::rpc {

// The connection-wide mutex and condition variable that every wait of the
// stream manager uses (slot, current stream, termination, stream state).
// Shared so that a context's cancel callback can outlive the connection.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;

  // Wakes every waiter. Callers must not hold a stream's state lock: the
  // waiters take it in their predicates while holding `mu`.
  void Notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

// While alive, cancelling `ctx` wakes `waker`'s waiters. Deadlines need no
// callback: waiters wait until the deadline. Make it before taking `mu`.
class CancelWake {
 public:
  CancelWake(const std::shared_ptr<base::Context>& ctx, const std::shared_ptr<Waker>& waker)
      : ctx_(ctx), id_(ctx->AddCancelCallback([waker] { waker->Notify(); })) {}
  ~CancelWake() {
    if (id_ != 0) ctx_->RemoveCancelCallback(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  std::shared_ptr<base::Context> ctx_;
  uint64_t id_;
};

// Waits on `waker` until `done()` or until `ctx` ends (cancel or deadline).
// Returns false when the context ended first. `lock` holds waker.mu.
template <typename Pred>
bool WaitOrContextEnd(std::unique_lock<std::mutex>& lock, Waker& waker, const base::Context& ctx,
                      Pred done) {
  auto ready = [&] { return done() || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    waker.cv.wait_until(lock, *deadline, ready);
  } else {
    waker.cv.wait(lock, ready);
  }
  return done();
}

}  // namespace zembrant::rpc
