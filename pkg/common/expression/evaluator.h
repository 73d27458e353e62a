#pragma once

#include <cstdint>

#include "pkg/common/base/result.h"
#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/budget.h"
#include "pkg/common/expression/environment.h"
#include "pkg/common/expression/value.h"

namespace zembrant::expression {

// Elements that arrays and maps built during one run may hold together.
inline constexpr int64_t kMemoryBudget = 1000000;
// Closure calls and element visits one run may make, so that nested loops
// over large collections end instead of running for hours.
inline constexpr int64_t kStepBudget = 10000000;

// Runs a checked and folded tree against one environment value. Every
// failure is an error of this run; nothing is kept between runs. The value
// may borrow from `env` and from the tree.
base::Result<Value> Evaluate(const Node& root, const Environment& env);

// Evaluate for a tree of type bool: fails when the result is not a bool.
base::Result<bool> EvaluateTest(const Node& root, const Environment& env);
// EvaluateTest drawing on `shared` as well; fails with "step budget of all
// runs exceeded" or "time budget of all runs exceeded" once it is spent.
base::Result<bool> EvaluateTest(const Node& root, const Environment& env, SharedBudget& shared);

}  // namespace zembrant::expression
