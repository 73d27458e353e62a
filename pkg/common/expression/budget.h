#pragma once

#include <chrono>
#include <cstdint>

namespace zembrant::expression {

// What several runs may spend together, on top of each run's own limits:
// steps (closure calls and element visits) in all, and a time by which the
// last of them must have ended. Updated by each run; used by one thread at
// a time.
struct SharedBudget {
  int64_t steps = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Set by the run that found the budget spent; every later run fails at once.
  bool exhausted = false;
  bool timed_out = false;  // it was the time, not the steps
  uint64_t runs = 0;
};

}  // namespace zembrant::expression
