#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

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
// Each reader may hold kOwnShare without asking, which is all that most
// answers need. Beyond it a reader needs one of the budget's places for
// large readers, limit / most_per_reader of them, each good for as much as
// one reader can ever hold: so a reader with a place always completes, and
// large readers never end up each holding a part of the budget while all
// wait for more. Places go to the readers in the order they first
// reserved, so that the answers that started first are served first; a
// reader keeps its place until it leaves. Thread-safe.
class ReadBudget {
 public:
  static constexpr size_t kOwnShare = 64 << 10;
  // What a PacketReader holds at most (two buffers of one packet each).
  static constexpr size_t kMostPerReader = size_t{9} << 20;

  // Called once, on any thread and with no lock held, when a waiting reader
  // may try again.
  using Wake = std::move_only_function<void()>;

  explicit ReadBudget(size_t limit, size_t most_per_reader = kMostPerReader);

  // Takes `bytes` more for the reader whose place in line is `ticket` (0
  // before its first reservation: it then gets its place) and that holds
  // `held` already. False when the reader must wait: `wake` is called once
  // it may call again with the same ticket.
  bool Reserve(uint64_t& ticket, size_t held, size_t bytes, Wake wake);
  // Gives back everything the reader holds (`held`) and its place.
  void Leave(uint64_t ticket, size_t held);

  // Whether readers are waiting: the budget is short, so new work that
  // would need it had better wait too.
  bool Short() const { return short_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  size_t places() const { return places_; }
  size_t used() const;
  // The most that was in use at once.
  size_t peak() const;

 private:
  struct Waiter {
    bool woken = false;
    Wake wake;
  };
  // The waiter to wake now, if any; under mu_.
  Wake nextToWake();

  const size_t limit_;
  const size_t places_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 1;
  std::set<uint64_t> large_;            // the readers with a place
  std::map<uint64_t, Waiter> waiters_;  // by age
  std::atomic<bool> short_{false};      // !waiters_.empty()
};

}  // namespace zembrant::rpc
