#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "pkg/common/base/error.h"

namespace zembrant::rpc {

// What a read that waits for budget returns (see PacketReader).
inline constexpr uint64_t kBudgetWaitCode = 0x6275'6467'6574;
inline base::Error BudgetWait() { return base::Error::WithCode("waiting for receive budget", kBudgetWaitCode); }
inline bool IsBudgetWait(const base::Error& error) { return error.Code() == kBudgetWaitCode; }

// One limit on the receive buffers of many connections at once, as
// back-pressure: a reader that cannot grow within it waits (its peer's
// sends wait in the kernel's buffers) until budget is given back.
//
// Readers are served in the order they first reserved, so that every answer
// completes: a reader whose growth does not fit, or that has an earlier
// reader waiting ahead of it, waits. Should the budget be held by readers
// that all wait for more, none could finish: so the first reader in line
// whose growth does not fit may take it beyond the limit, one reader at a
// time, until it leaves. The budget is therefore exceeded by at most one
// reader's buffers (one packet and one read buffer).
// Thread-safe.
class ReadBudget {
 public:
  // Called once, on any thread and with no lock held, when a waiting reader
  // may try again.
  using Wake = std::move_only_function<void()>;

  explicit ReadBudget(size_t limit) : limit_(limit) {}

  // Takes `bytes` for the reader whose place is `ticket` (0 before its first
  // reservation: it then gets its place). False when the reader must wait:
  // `wake` is called once it may call again with the same ticket.
  bool Reserve(uint64_t& ticket, size_t bytes, Wake wake);
  // Gives back everything the reader holds (`bytes`) and its place.
  void Leave(uint64_t ticket, size_t bytes);

  // Whether readers are waiting: the budget is short, so new work that
  // would need it had better wait too.
  bool Short() const { return short_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  size_t used() const;
  // The most that was in use at once.
  size_t peak() const;

 private:
  struct Waiter {
    size_t bytes = 0;
    bool woken = false;
    Wake wake;
  };
  // The waiter to wake now, if any; under mu_.
  Wake nextToWake();

  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 1;
  uint64_t overdraft_ = 0;              // the reader beyond the limit, if any
  std::map<uint64_t, Waiter> waiters_;  // by age
  std::atomic<bool> short_{false};      // !waiters_.empty()
};

}  // namespace zembrant::rpc
