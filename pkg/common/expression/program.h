#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "pkg/common/base/result.h"
#include "pkg/common/expression/environment.h"
#include "pkg/common/expression/budget.h"
#include "pkg/common/expression/type.h"
#include "pkg/common/expression/value.h"

namespace zembrant::expression {

struct Node;

struct CompileOptions {
  // The kind the whole expression must have. When set, an expression of any
  // other static type fails with "expected %v, but got %v" (no position);
  // any and nil count as other types, so `nil` alone is "expected bool, but
  // got nil".
  std::optional<TypeKind> expect;
  // Compute constant parts at compile time.
  bool fold = true;
};

// A compiled expression: immutable, cheap to copy, and safe to run from
// several threads at once (each run keeps its state on its own stack).
class Program {
 public:
  // Evaluates against one environment value. Every failure is an error of
  // this run. The value may borrow from `env` and from this program, and is
  // valid while both are.
  base::Result<Value> Run(const Environment& env) const;
  // Run for programs whose result must be a bool: the same outcome without
  // making a Value; a result of any other kind is an error of the run.
  base::Result<bool> Test(const Environment& env) const;
  // Test drawing on a budget shared by many runs as well (see SharedBudget).
  base::Result<bool> Test(const Environment& env, SharedBudget& shared) const;

  // The static type of the whole expression.
  const TypeRef& type() const { return type_; }

  // The tree after checking and folding, for tests.
  std::string DumpTree() const;

 private:
  friend base::Result<Program> Compile(std::string_view source, const Shape& shape, const CompileOptions& options);
  std::shared_ptr<const Node> root_;
  TypeRef type_;
};

// Tokenizes, parses, checks and folds `source` against `shape`. The error
// text is the message with its position and source snippet (see Render).
base::Result<Program> Compile(std::string_view source, const Shape& shape, const CompileOptions& options = {});

}  // namespace zembrant::expression
