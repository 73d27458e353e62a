#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/expression/operators.h"
#include "pkg/common/expression/token.h"
#include "pkg/common/expression/type.h"
#include "pkg/common/expression/value.h"

namespace re2 {
class RE2;
}

namespace zembrant::expression {

enum class NodeKind : uint8_t {
  kNil, kBool, kInt, kFloat, kString,
  kConstant,     // a value computed at compile time (constant arrays)
  kName,         // a name of the environment
  kPointer,      // `#`, the current element of the innermost closure
  kUnary, kBinary,
  kConditional,  // kids: condition, first, second; the short form `c ?: b` has no first
  kMember,       // kids: object
  kMethodCall,   // kids: object, arguments...
  kCall,         // kids: arguments...
  kBuiltin,      // kids: argument, closure (all but len)
  kIndex,        // kids: object, index
  kSlice,        // kids: object, from or null, to or null
  kArray,        // kids: elements
  kMap,          // kids: key, value, key, value...
  kClosure,      // kids: body
  kBetween,      // folded `x in a..b`: kids x, a, b; `not in` when op is kNotIn
};

enum class Builtin : uint8_t { kLen, kAll, kNone, kAny, kOne, kFilter, kMap, kCount };

struct Node;
using NodePtr = std::unique_ptr<Node>;

// One syntax tree node. The parser fills the syntax; the checker adds the
// static type and the environment slot; folding may replace nodes.
struct Node {
  NodeKind kind;
  Position pos;
  Op op = Op::kOr;          // unary and binary operations
  Builtin builtin = Builtin::kLen;
  bool flag = false;        // bool literal value; nil-safe for names, members and method calls
  int64_t int_value = 0;
  double float_value = 0;
  std::string text;         // string value, name, member name, operator as written
  std::vector<NodePtr> kids;
  std::shared_ptr<const re2::RE2> regex;  // a `matches` with a literal pattern
  int depth = 1;            // height of the subtree, bounded by the parser

  // Set by the checker.
  TypeRef type;
  int32_t slot = -1;        // field or method number for names and calls
  TypeRef callee;           // the signature of a called method
  Value constant;           // kConstant

  Node(NodeKind k, Position p) : kind(k), pos(p) {}
};

// The tree as an S-expression, for tests: `(== (index Labels "env") "prod")`.
std::string Dump(const Node& node);

}  // namespace zembrant::expression
