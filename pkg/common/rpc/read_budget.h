#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "pkg/common/base/error.h"

namespace zembrant::rpc {

// One limit on the receive buffers of many connections at once. A reader
// reserves every byte it grows its buffers by and gives it back when it is
// destroyed; a reservation past the limit fails, and so does that reader.
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}

  bool Reserve(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // The error of a reader that could not grow within the budget.
  base::Error Exhausted() const;

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace zembrant::rpc
