/*
 * Shrinks an expression tree by computing its constant parts before it runs. Passes over the whole
 * tree, children before parents, repeat until one of them changes nothing, and then a single last
 * pass deals with ranges. That order matters: in `x in 1..2+3` the upper bound is the literal 5
 * only after folding, and the range pass looks for literals. Nodes are replaced through the owning
 * pointer in their parent, and the first error ends the work, which can leave the tree partly
 * folded.
 */
#include "pkg/common/expression/folder.h"

#include <cmath>

namespace zembrant::expression {

namespace {

// Two's-complement arithmetic without undefined behaviour.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

class Folder {
 public:
  std::optional<CompileError> Run(NodePtr& root) {
    bool changed = true;
    while (changed && !error_) {
      changed = false;
      fold(root, changed);
    }
    if (!error_) rewrite(root);
    return error_;
  }

 private:
  // Expects kInt, kFloat or kString, since anything else would be typed as a string. The caller
  // still has to fill in the value.
  static NodePtr literal(NodeKind kind, const Node& at) {
    auto n = std::make_unique<Node>(kind, at.pos);
    n->type = kind == NodeKind::kInt      ? Type::Int()
              : kind == NodeKind::kFloat  ? Type::Float()
                                          : Type::String();
    return n;
  }

  void fold(NodePtr& n, bool& changed) {
    for (NodePtr& k : n->kids) {
      if (k) fold(k, changed);
      if (error_) return;
    }
    NodePtr folded = foldNode(*n);
    if (folded) {
      n = std::move(folded);
      changed = true;
    }
  }

  // Returns the replacement, or null to keep the node. Null also comes back with error_ set, so
  // the loop in fold checks error_ after each child.
  NodePtr foldNode(Node& n) {
    if (n.kind == NodeKind::kUnary && (n.op == Op::kNegate || n.op == Op::kPlus) &&
        n.kids[0]->kind == NodeKind::kInt) {
      NodePtr r = literal(NodeKind::kInt, n);
      uint64_t v = static_cast<uint64_t>(n.kids[0]->int_value);
      r->int_value = n.op == Op::kNegate ? wrap(0 - v) : wrap(v);
      return r;
    }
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
    if (n.kind != NodeKind::kBinary) return nullptr;
    const Node& l = *n.kids[0];
    const Node& r = *n.kids[1];
    if (n.op == Op::kAdd && l.kind == NodeKind::kString && r.kind == NodeKind::kString) {
      NodePtr s = literal(NodeKind::kString, n);
      s->text = l.text + r.text;
      return s;
    }
    if (l.kind != NodeKind::kInt || r.kind != NodeKind::kInt) return nullptr;
    uint64_t a = static_cast<uint64_t>(l.int_value);
    uint64_t b = static_cast<uint64_t>(r.int_value);
    int64_t v;
    switch (n.op) {
      case Op::kAdd: v = wrap(a + b); break;
      case Op::kSub: v = wrap(a - b); break;
      case Op::kMul: v = wrap(a * b); break;
      case Op::kDiv:
      case Op::kMod:
        if (r.int_value == 0) {
          error_ = CompileError{"integer divide by zero", n.pos};
          return nullptr;
        }
        // The smallest int64_t divided by -1 does not fit and would be undefined, for the
        // remainder too. The quotient is therefore the wrapped negation and the remainder 0.
        if (r.int_value == -1) {
          v = n.op == Op::kDiv ? wrap(0 - a) : 0;
        } else {
          v = n.op == Op::kDiv ? l.int_value / r.int_value : l.int_value % r.int_value;
        }
        break;
      // Two integers give a float here, so `2 ** 3` becomes 8.0 and the integer folding of a
      // parent node no longer applies to it.
      case Op::kPow: {
        NodePtr f = literal(NodeKind::kFloat, n);
        f->float_value = std::pow(static_cast<double>(l.int_value), static_cast<double>(r.int_value));
        return f;
      }
      default:
        return nullptr;
    }
    NodePtr i = literal(NodeKind::kInt, n);
    i->int_value = v;
    return i;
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
    // A node without a type counts as kAny and gets the bounds test.
    TypeKind k = n.type ? n.type->kind() : TypeKind::kAny;
    return k == TypeKind::kInt || k == TypeKind::kFloat || k == TypeKind::kAny;
  }

  void rewrite(NodePtr& n) {
    // This has to come before the children are visited, or the range would already have become a
    // constant array. No elements are built, so the size of the range does not matter and nothing
    // is taken from the shared limit.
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
      rewrite(n->kids[0]);
      return;
    }
    for (NodePtr& k : n->kids) {
      if (k) rewrite(k);
    }
    // Both ends belong to the range: `1..3` has 3 elements, while `3..1` has none and becomes an
    // empty array. The limit is shared by the whole tree: after a range of 600000 elements one of
    // 500000 stays as it is, but a later one of 400000 still fits.
    if (literalRange(*n)) {
      int64_t from = n->kids[0]->int_value;
      int64_t to = n->kids[1]->int_value;
      // Compared in 128 bits: the bounds may be far apart.
      __int128 count = to < from ? 0 : static_cast<__int128>(to) - from + 1;
      // Past the limit the range is built at run time, under the memory budget.
      if (count > kMaxConstantRange - constant_elements_) return;
      constant_elements_ += static_cast<int64_t>(count);
      Array values;
      values.reserve(static_cast<size_t>(count));
      for (__int128 i = 0; i < count; ++i) values.push_back(Value::Int(static_cast<int64_t>(from + i)));
      n = constant(*n, Value::MakeArray(std::move(values)));
    }
  }

  std::optional<CompileError> error_;
  int64_t constant_elements_ = 0;  // in the constant ranges made so far
};

}  // namespace

std::optional<CompileError> Fold(NodePtr& root) { return Folder().Run(root); }

}  // namespace zembrant::expression
