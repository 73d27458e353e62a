/*
 * Shrinks a checked expression tree in place, in two phases. Folding works from the leaves up and
 * swaps operators and arrays over literals for a single literal or constant node, pass after pass
 * until nothing changes. Only then does one rewriting walk deal with ranges, so it finds bounds
 * such as those of `1..2+1` already reduced to literals. An integer division by zero sets error_,
 * which ends the folding and skips the rewriting.
 */
#include "pkg/common/expression/folder.h"

#include "pkg/common/expression/operations.h"

namespace zembrant::expression {

namespace {

class Folder {
 public:
  std::optional<CompileError> Run(NodePtr& root) {
    bool changed = true;
    // This ends because every replacement is a literal or constant node, which foldNode leaves
    // alone, so the unary, array and binary nodes grow fewer with each change.
    while (changed && !error_) {
      changed = false;
      fold(root, changed);
    }
    if (!error_) rewrite(root);
    return error_;
  }

 private:
  // The literal node of an int, a float or a string value.
  static NodePtr literal(const Value& v, const Node& at) {
    // Any kind other than int and float is taken for a string, so callers may pass only those
    // three.
    NodeKind kind = v.kind() == Kind::kInt     ? NodeKind::kInt
                    : v.kind() == Kind::kFloat ? NodeKind::kFloat
                                               : NodeKind::kString;
    auto n = std::make_unique<Node>(kind, at.pos);
    if (kind == NodeKind::kInt) {
      n->type = Type::Int();
      n->int_value = v.AsInt();
    } else if (kind == NodeKind::kFloat) {
      n->type = Type::Float();
      n->float_value = v.AsFloat();
    } else {
      n->type = Type::String();
      n->text = v.AsString();
    }
    return n;
  }

  void fold(NodePtr& n, bool& changed) {
    for (NodePtr& k : n->kids) {
      if (k) fold(k, changed);
      if (error_) return;
    }
    // The kids are done by now: in `1 + 2 * 3` the addition already sees 1 and 6 and becomes 7 in
    // the same pass.
    NodePtr folded = foldNode(*n);
    if (folded) {
      n = std::move(folded);
      changed = true;
    }
  }

  NodePtr foldNode(Node& n) {
    if (n.kind == NodeKind::kUnary && (n.op == Op::kNegate || n.op == Op::kPlus) &&
        n.kids[0]->kind == NodeKind::kInt) {
      Value v;
      if (ApplyUnary(n.op, Value::Int(n.kids[0]->int_value), v) != Fault::kNone) return nullptr;
      return literal(v, n);
    }
    // An empty array stays as it is, having no first element to set the kind. One element that
    // differs in kind or did not fold leaves the whole array for the run.
    if (n.kind == NodeKind::kArray && !n.kids.empty()) {
      NodeKind first = n.kids[0]->kind;
      if (first != NodeKind::kInt && first != NodeKind::kString) return nullptr;
      for (const NodePtr& k : n.kids) {
        if (k->kind != first) return nullptr;
      }
      Array values;
      values.reserve(n.kids.size());
      for (const NodePtr& k : n.kids) {
        values.push_back(first == NodeKind::kInt ? Value::Int(k->int_value) : Value::String(k->text));
      }
      return constant(n, Value::MakeArray(std::move(values)));
    }
    if (n.kind != NodeKind::kBinary || !IsArithmetic(n.op)) return nullptr;
    const Node& l = *n.kids[0];
    const Node& r = *n.kids[1];
    Value left, right;
    if (n.op == Op::kAdd && l.kind == NodeKind::kString && r.kind == NodeKind::kString) {
      left = Value::StringRef(l.text);
      right = Value::StringRef(r.text);
    } else if (l.kind == NodeKind::kInt && r.kind == NodeKind::kInt) {
      left = Value::Int(l.int_value);
      right = Value::Int(r.int_value);
    } else {
      // A float literal ends up here, so `2 ** 3 + 1` stops at 8.0 + 1 and the addition is left to
      // the run.
      return nullptr;
    }
    Value v;
    Fault fault = ApplyArithmetic(n.op, left, right, v);
    // Kids are folded whatever operator stands above them, so `false and 1 / 0 == 1` fails to
    // compile because of its right side.
    if (fault == Fault::kDivideByZero) error_ = CompileError{"integer divide by zero", n.pos};
    if (fault != Fault::kNone) return nullptr;
    return literal(v, n);
  }

  static NodePtr constant(const Node& at, Value v) {
    auto n = std::make_unique<Node>(NodeKind::kConstant, at.pos);
    n->type = at.type;
    n->constant = std::move(v);
    return n;
  }

  static bool literalRange(const Node& n) {
    return n.kind == NodeKind::kBinary && n.op == Op::kRange && n.kids[0]->kind == NodeKind::kInt &&
           n.kids[1]->kind == NodeKind::kInt;
  }

  // A bounds test only where the left side can be a number: for any other
  // left side the membership is simply false, as the range holds integers.
  static bool numberLike(const Node& n) {
    // A node without a type counts as any and so gets the bounds test.
    TypeKind k = n.type ? n.type->kind() : TypeKind::kAny;
    return k == TypeKind::kInt || k == TypeKind::kFloat || k == TypeKind::kAny;
  }

  void rewrite(NodePtr& n) {
    // This has to come before the walk into the kids, which would turn the range into a constant
    // array that literalRange no longer matches. `x in 1..3` becomes a kBetween node with the kids
    // x, 1 and 3, whose op still tells `in` from `not in`.
    if (n->kind == NodeKind::kBinary && (n->op == Op::kIn || n->op == Op::kNotIn) && literalRange(*n->kids[1]) &&
        numberLike(*n->kids[0])) {
      auto b = std::make_unique<Node>(NodeKind::kBetween, n->pos);
      b->op = n->op;
      b->type = Type::Bool();
      b->depth = n->depth;
      b->kids.push_back(std::move(n->kids[0]));
      b->kids.push_back(std::move(n->kids[1]->kids[0]));
      b->kids.push_back(std::move(n->kids[1]->kids[1]));
      n = std::move(b);
      // Both bounds are integer literals, so only the left side can hold more to rewrite.
      rewrite(n->kids[0]);
      return;
    }
    for (NodePtr& k : n->kids) {
      if (k) rewrite(k);
    }
    if (literalRange(*n)) {
      int64_t from = n->kids[0]->int_value;
      int64_t to = n->kids[1]->int_value;
      // After a range of 600000 elements, `1..500000` exceeds the 400000 left and stays a range
      // node, while a later, shorter one may still fit.
      __int128 count = RangeLength(from, to);
      // Past the limit the range is built at run time, under the memory budget.
      if (count > kMaxConstantRange - constant_elements_) return;
      constant_elements_ += static_cast<int64_t>(count);
      n = constant(*n, MakeRange(from, to));
    }
  }

  std::optional<CompileError> error_;
  int64_t constant_elements_ = 0;  // in the constant ranges made so far
};

}  // namespace

// A new Folder for each call gives each expression its own allowance of range elements. After an
// error the tree may be left partly folded.
std::optional<CompileError> Fold(NodePtr& root) { return Folder().Run(root); }

}  // namespace zembrant::expression
