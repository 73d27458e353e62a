/*
 * Compiling runs in a fixed order: parse the source to a tree, check it against the shape, compare
 * the result type with the expected kind, then fold constants. The first stage to fail ends the
 * compile with its error. Runs hand the finished tree to the evaluator and change nothing in the
 * program.
 */
#include "pkg/common/expression/program.h"

#include <fmt/format.h>

#include "pkg/common/expression/ast.h"
#include "pkg/common/expression/checker.h"
#include "pkg/common/expression/evaluator.h"
#include "pkg/common/expression/folder.h"
#include "pkg/common/expression/parser.h"

namespace zembrant::expression {

base::Result<Program> Compile(std::string_view source, const Shape& shape, const CompileOptions& options) {
  auto tree = ParseSource(source);
  if (!tree) return base::Fail(Render(tree.error(), source));
  NodePtr root = std::move(*tree);
  CheckResult checked = Check(*root, shape);
  // The result kind is tested before any recorded error: a failed check of
  // the whole expression leaves it the type any.
  if (options.expect && checked.type->kind() != *options.expect) {
    // An int expression with bool expected ends here as "expected bool, but got int".
    return base::Fail(fmt::format("expected {}, but got {}", KindName(*options.expect), checked.type->Name()));
  }
  if (checked.error) return base::Fail(Render(*checked.error, source));
  if (options.fold) {
    if (auto error = Fold(root)) return base::Fail(Render(*error, source));
  }
  Program program;
  program.type_ = checked.type;
  // Shared ownership of a const tree lets copies of a program use one tree.
  program.root_ = std::shared_ptr<const Node>(std::move(root));
  return program;
}

base::Result<Value> Program::Run(const Environment& env) const { return Evaluate(*root_, env); }

base::Result<bool> Program::Test(const Environment& env) const { return EvaluateTest(*root_, env); }

base::Result<bool> Program::Test(const Environment& env, SharedBudget& shared) const {
  return EvaluateTest(*root_, env, shared);
}

std::string Program::DumpTree() const { return Dump(*root_); }

}  // namespace zembrant::expression
