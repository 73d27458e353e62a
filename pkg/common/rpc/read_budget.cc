#include "pkg/common/rpc/read_budget.h"

#include <fmt/format.h>

namespace zembrant::rpc {

base::Error ReadBudget::Exhausted() const {
  return base::Error(fmt::format("the receive buffers of all connections are at their limit of {} MiB",
                                 limit_ >> 20));
}

}  // namespace zembrant::rpc
