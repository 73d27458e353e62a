#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "pkg/common/log/log.h"

namespace zembrant::fleet {

// How many hosts may fail before no further host is contacted
// (--max-failures). Hosts end on many threads at once; the budget is spent
// by the first failure beyond the limit, which warns once.
class FailureBudget {
 public:
  // `limit`: the most failed hosts allowed; none: no limit.
  FailureBudget(std::optional<uint64_t> limit, log::Entry logger) : limit_(limit), logger_(std::move(logger)) {}

  // Called once per host that ended.
  void Count(bool ok);
  // True once more hosts than the limit have failed.
  bool Spent() const { return spent_.load(std::memory_order_acquire); }

 private:
  const std::optional<uint64_t> limit_;
  const log::Entry logger_;
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> spent_{false};
};

}  // namespace zembrant::fleet
