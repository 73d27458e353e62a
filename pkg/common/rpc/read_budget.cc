#include "pkg/common/rpc/read_budget.h"

#include <algorithm>

namespace zembrant::rpc {

bool ReadBudget::Reserve(uint64_t& ticket, size_t bytes, Wake wake) {
  Wake next;
  {
    std::lock_guard lock(mu_);
    if (ticket == 0) ticket = next_ticket_++;
    waiters_.erase(ticket);
    bool ahead = !waiters_.empty() && waiters_.begin()->first < ticket;
    bool fits = bytes <= limit_ && used_ <= limit_ - bytes;
    if (ticket != overdraft_ && !ahead && !fits && overdraft_ == 0) overdraft_ = ticket;
    if (ticket != overdraft_ && (ahead || !fits)) {
      waiters_[ticket] = Waiter{bytes, false, std::move(wake)};
      short_.store(true, std::memory_order_relaxed);
      return false;
    }
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    // What is left may serve the next in line.
    next = nextToWake();
  }
  if (next) next();
  return true;
}

void ReadBudget::Leave(uint64_t ticket, size_t bytes) {
  Wake next;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    if (ticket != 0) waiters_.erase(ticket);
    if (ticket == overdraft_) overdraft_ = 0;
    next = nextToWake();
  }
  if (next) next();
}

ReadBudget::Wake ReadBudget::nextToWake() {
  short_.store(!waiters_.empty(), std::memory_order_relaxed);
  if (waiters_.empty()) return nullptr;
  auto& [ticket, waiter] = *waiters_.begin();
  // One at a time: the woken reader wakes the next once it has what it needs.
  if (waiter.woken) return nullptr;
  bool fits = waiter.bytes <= limit_ && used_ <= limit_ - waiter.bytes;
  if (!fits && overdraft_ != 0 && overdraft_ != ticket) return nullptr;
  waiter.woken = true;
  return std::move(waiter.wake);
}

size_t ReadBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t ReadBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace zembrant::rpc
