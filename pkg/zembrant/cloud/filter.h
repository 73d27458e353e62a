#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/expression/budget.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cloud {

// A target expression compiled against the Instance record, for testing
// instance after instance. Used by one thread at a time.
class Target {
 public:
  // Compile errors read as the expression language renders them; a target
  // whose type is not bool fails with "expected bool, but got %v".
  static base::Result<Target> Compile(std::string_view target);

  // True when the expression gives the boolean true for `instance`; false
  // when it gives anything else or its evaluation fails.
  bool Selects(const Instance& instance) const;
  // Selects, drawing on `shared` too; once it is spent (shared.exhausted)
  // the answer is false for every instance.
  bool Selects(const Instance& instance, expression::SharedBudget& shared) const;
  // Selects with the reason when the evaluation failed.
  base::Result<bool> Evaluate(const Instance& instance, expression::SharedBudget& shared) const;

  Target(Target&&) noexcept;
  Target& operator=(Target&&) noexcept;
  ~Target();

 private:
  struct State;
  explicit Target(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What the target may spend over all instances of one call, beyond the
// limits of each instance's run. A real target takes a few steps per
// instance (a test of a label, a look at each of its labels): 1,000,000,000
// steps leave 500 per instance for 2,000,000 instances. At the slowest
// steps seen (about 65 ns, a regular expression each) they take about a
// minute, which is also the time bound.
inline constexpr int64_t kFilterSteps = 1'000'000'000;
inline constexpr std::chrono::milliseconds kFilterTime{60'000};

struct FilterBudget {
  int64_t steps = kFilterSteps;
  std::chrono::milliseconds time = kFilterTime;
};

// How the target's evaluations failed in one call of filter.
struct TargetFailures {
  size_t evaluated = 0;  // instances the target was evaluated on
  size_t failed = 0;     // of those, whose evaluation failed
  std::string first_reason;
};

// The first few failures of each call are logged at debug, with the
// instance and the reason; the rest are only counted.
inline constexpr size_t kLoggedTargetFailures = 5;

// "no instances found", and when the target failed on every instance it was
// evaluated on, the cause in parentheses after it.
std::string NoInstancesFound(const TargetFailures& failures);

// Keeps the instances for which the target expression is true, in their
// input order. An empty target keeps every instance without compiling
// anything. The target is compiled once, against the fields and method of
// Instance (PublicAddress, PrivateAddress, Name, Labels, GetAddress), and
// must be of type bool; an expression of the type of nil (`nil` alone, for
// example) is rejected with "expected bool, but got nil". A compile error
// fails the call. An instance whose evaluation fails, or gives anything but
// true, is left out; a failed evaluation is counted in `failures` (when
// given) and the first kLoggedTargetFailures are logged at debug.
//
// The evaluations together stay within `budget`: once it is spent the call
// fails (the per-instance limits only leave that instance out).
base::Result<std::vector<Instance>> filter(std::vector<Instance> instances, std::string_view target,
                                           const FilterBudget& budget = {}, TargetFailures* failures = nullptr);

}  // namespace zembrant::cloud
