/*
 * Decides which readers may grow their buffers and wakes those it refused. Reserve either grants a
 * request or queues the reader under its ticket; a place freed by Leave, or still open after a
 * grant, is offered to the lowest waiting ticket through nextToWake.
 */
#include "pkg/common/rpc/read_budget.h"

#include <algorithm>

namespace zembrant::rpc {

// 192 MiB at 9 MiB per reader gives 21 places; a limit below one reader's most still gives 1.
ReadBudget::ReadBudget(size_t limit, size_t most_per_reader)
    : limit_(limit), places_(std::max<size_t>(1, limit / std::max<size_t>(1, most_per_reader))) {}

bool ReadBudget::Reserve(uint64_t& ticket, size_t held, size_t bytes, Wake wake) {
  Wake next;
  {
    std::lock_guard lock(mu_);
    if (ticket == 0) ticket = next_ticket_++;
    waiters_.erase(ticket);
    bool granted = held + bytes <= kOwnShare || large_.contains(ticket);
    if (!granted) {
      bool ahead = !waiters_.empty() && waiters_.begin()->first < ticket;
      if (!ahead && large_.size() < places_) {
        large_.insert(ticket);
        granted = true;
        // A place may be left for the next in line.
        next = nextToWake();
      }
    }
    if (!granted) {
      waiters_[ticket] = Waiter{false, std::move(wake)};
      short_.store(true, std::memory_order_relaxed);
      return false;
    }
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    short_.store(!waiters_.empty(), std::memory_order_relaxed);
  }
  // Called with the lock released, since a wake that calls Reserve would need mu_ again.
  if (next) next();
  return true;
}

void ReadBudget::Leave(uint64_t ticket, size_t held) {
  Wake next;
  {
    std::lock_guard lock(mu_);
    used_ -= held;
    if (ticket != 0) {
      waiters_.erase(ticket);
      // A woken reader that leaves without reserving must pass its turn on, or the line would
      // stall.
      if (large_.erase(ticket) != 0 || !waiters_.empty()) next = nextToWake();
    }
    short_.store(!waiters_.empty(), std::memory_order_relaxed);
  }
  if (next) next();
}

ReadBudget::Wake ReadBudget::nextToWake() {
  if (waiters_.empty() || large_.size() >= places_) return nullptr;
  Waiter& first = waiters_.begin()->second;
  // One at a time: the woken reader wakes the next once it has its place.
  if (first.woken) return nullptr;
  // The entry stays in waiters_ until its reader reserves or leaves, so later tickets still queue
  // behind it.
  first.woken = true;
  return std::move(first.wake);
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
