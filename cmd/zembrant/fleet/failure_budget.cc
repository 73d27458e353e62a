#include "cmd/zembrant/fleet/failure_budget.h"

#include <string>

namespace zembrant::fleet {

void FailureBudget::Count(bool ok) {
  if (ok || !limit_) return;
  uint64_t failed = failed_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (failed != *limit_ + 1) return;
  spent_.store(true, std::memory_order_release);
  logger_
      .WithFields({{"failed", log::Value::Number(static_cast<int64_t>(failed))},
                   {"max_failures", log::Value::Number(static_cast<int64_t>(*limit_))}})
      .Warn("More hosts failed than --max-failures allows: no further hosts are contacted, waiting for the calls "
            "in flight");
}

}  // namespace zembrant::fleet
