/*
 * Renders an expression tree as one line of prefix text, so that its shape can be read or compared
 * as a string. Dump handles the node itself and calls kids for its children, which calls Dump
 * again: indexing the name a with 0 gives "(index a 0)".
 */
#include "pkg/common/expression/ast.h"

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::expression {

namespace {

std::string builtinName(Builtin b) {
  switch (b) {
    case Builtin::kLen: return "len";
    case Builtin::kAll: return "all";
    case Builtin::kNone: return "none";
    case Builtin::kAny: return "any";
    case Builtin::kOne: return "one";
    case Builtin::kFilter: return "filter";
    case Builtin::kMap: return "map";
    case Builtin::kCount: return "count";
  }
  return "?";
}

// Puts a space before each child, so callers append the result directly and no children add
// nothing. An absent child prints as "_" and keeps the positions of the others clear.
std::string kids(const Node& n, size_t from) {
  std::string s;
  for (size_t i = from; i < n.kids.size(); ++i) {
    s += ' ';
    s += n.kids[i] ? Dump(*n.kids[i]) : "_";
  }
  return s;
}

}  // namespace

std::string Dump(const Node& n) {
  switch (n.kind) {
    case NodeKind::kNil: return "nil";
    case NodeKind::kBool: return n.flag ? "true" : "false";
    case NodeKind::kInt: return std::to_string(n.int_value);
    // The suffix tells a float from an integer with the same digits.
    case NodeKind::kFloat: return fmt::format("{}f", n.float_value);
    case NodeKind::kString: return base::Quote(n.text);
    case NodeKind::kConstant:
      // Ten elements are still printed in full; eleven give "const[...11]".
      if (n.constant.kind() == Kind::kArray && n.constant.AsArray().size() > 10) {
        return fmt::format("const[...{}]", n.constant.AsArray().size());
      }
      return "const" + n.constant.DebugString();
    case NodeKind::kName: return n.flag ? n.text + "?" : n.text;
    case NodeKind::kPointer: return "#";
    case NodeKind::kUnary:
    case NodeKind::kBinary: return fmt::format("({}{})", OpName(n.op), kids(n, 0));
    case NodeKind::kConditional: return "(?" + kids(n, 0) + ")";
    // kids[0] is dereferenced without the null check that kids makes, so a member node must have
    // its object.
    case NodeKind::kMember: return fmt::format("({} {} {})", n.flag ? "?." : ".", Dump(*n.kids[0]), n.text);
    case NodeKind::kMethodCall:
      // Starts at 1 because child 0, the receiver, is already printed before the method name.
      return fmt::format("({} {} {}{})", n.flag ? "?.call" : ".call", Dump(*n.kids[0]), n.text, kids(n, 1));
    case NodeKind::kCall: return fmt::format("(call {}{})", n.text, kids(n, 0));
    case NodeKind::kBuiltin: return fmt::format("({}{})", builtinName(n.builtin), kids(n, 0));
    case NodeKind::kIndex: return "(index" + kids(n, 0) + ")";
    case NodeKind::kSlice: return "(slice" + kids(n, 0) + ")";
    case NodeKind::kArray: return "(array" + kids(n, 0) + ")";
    case NodeKind::kMap: return "(map" + kids(n, 0) + ")";
    case NodeKind::kClosure: return "{" + Dump(*n.kids[0]) + "}";
    // The node's op serves only as a mark for the negated form here.
    case NodeKind::kBetween: return fmt::format("(between{}{})", n.op == Op::kNotIn ? "-not" : "", kids(n, 0));
  }
  return "?";
}

}  // namespace zembrant::expression
