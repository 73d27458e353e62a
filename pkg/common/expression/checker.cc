/*
 * Walks a syntax tree recursively, works out a static type for each node it visits and stores it
 * on the node. Checker::check dispatches on the node kind through checkInner; the handlers check
 * their children first and derive their own type from the results. Names and calls are looked up
 * in the Shape, and the slot and signature found are written to the node, where the evaluator
 * reads them. Two pieces of state are shared: the first error, and a stack of element types that
 * gives `#` its type inside nested closures.
 */
#include "pkg/common/expression/checker.h"

#include <fmt/format.h>

#include <vector>

namespace zembrant::expression {

namespace {

bool isAny(const TypeRef& t) { return t->kind() == TypeKind::kAny; }
// An operand of type any passes these kind tests, since its real kind is known only at run time.
// The exceptions are isNil and the bare kFloat comparison in isNumber, which still accepts any
// through its kInt half.
bool is(const TypeRef& t, TypeKind k) { return t->kind() == k || isAny(t); }
bool isNumber(const TypeRef& t) { return is(t, TypeKind::kInt) || t->kind() == TypeKind::kFloat; }
bool isInt(const TypeRef& t) { return is(t, TypeKind::kInt); }
bool isText(const TypeRef& t) { return is(t, TypeKind::kString); }
bool isBool(const TypeRef& t) { return is(t, TypeKind::kBool); }
bool isArray(const TypeRef& t) { return is(t, TypeKind::kArray); }
bool isMap(const TypeRef& t) { return is(t, TypeKind::kMap); }
bool isNil(const TypeRef& t) { return t->kind() == TypeKind::kNil; }

// The type of an arithmetic result: int with int, float with a float, and
// any when an operand is known only at run time.
TypeRef combined(const TypeRef& l, const TypeRef& r) {
  // A float on either side settles the result even if the other side is any, because int and float
  // both give float there. int with any stays any: the unknown side may turn out to be a float.
  if (l->kind() == TypeKind::kInt && r->kind() == TypeKind::kInt) return Type::Int();
  if (l->kind() == TypeKind::kFloat || r->kind() == TypeKind::kFloat) return Type::Float();
  return Type::Any();
}

// Whether a value of type `from` may stand where `to` is expected.
bool assignable(const TypeRef& from, const TypeRef& to) {
  if (isAny(from) || isAny(to)) return true;
  // nil may stand for an array or a map but not for a scalar. There is no widening from int to
  // float, so a float parameter refuses the literal 1.
  if (isNil(from)) return to->kind() == TypeKind::kArray || to->kind() == TypeKind::kMap;
  return SameType(*from, *to);
}

class Checker {
 public:
  explicit Checker(const Shape& shape) : shape_(shape) {}

  // The type and the error are independent. With an unknown name foo, `foo == 1` still has type
  // bool, because the failed operand became any, while the error reports foo.
  CheckResult Run(Node& root) {
    TypeRef t = check(root);
    return CheckResult{t, error_};
  }

 private:
  TypeRef fail(Position pos, std::string message) {
    // Later failures are dropped, so the reported error is the first one met in checking order.
    // Returning any lets enclosing operations accept the failed node instead of raising follow-up
    // errors.
    if (!error_) error_ = CompileError{std::move(message), pos};
    return Type::Any();
  }

  TypeRef check(Node& n) {
    // Storing the type here covers whatever path checkInner took; slice later reads the bounds'
    // types back from their nodes.
    n.type = checkInner(n);
    return n.type;
  }

  TypeRef checkInner(Node& n) {
    switch (n.kind) {
      case NodeKind::kNil: return Type::Nil();
      case NodeKind::kBool: return Type::Bool();
      case NodeKind::kInt: return Type::Int();
      case NodeKind::kFloat: return Type::Float();
      case NodeKind::kString: return Type::String();
      // A constant keeps the type it already carries, because its elements are no longer child
      // nodes that could be checked.
      case NodeKind::kConstant: return n.type ? n.type : Type::Any();
      case NodeKind::kName: return name(n);
      // Outside a closure `#` is let through as any; the evaluator reports it when no element is
      // current.
      case NodeKind::kPointer: return elements_.empty() ? Type::Any() : elements_.back();
      case NodeKind::kUnary: return unary(n);
      case NodeKind::kBinary: return binary(n);
      case NodeKind::kBetween: {
        for (NodePtr& k : n.kids) check(*k);
        return Type::Bool();
      }
      case NodeKind::kConditional: return conditional(n);
      case NodeKind::kMember: return member(n);
      case NodeKind::kMethodCall: return methodCall(n);
      case NodeKind::kCall: return call(n);
      case NodeKind::kBuiltin: return builtin(n);
      case NodeKind::kIndex: return index(n);
      case NodeKind::kSlice: return slice(n);
      case NodeKind::kArray:
        for (NodePtr& k : n.kids) check(*k);
        return Type::ArrayOf(Type::Any());
      case NodeKind::kMap:
        for (NodePtr& k : n.kids) check(*k);
        return Type::MapOf(Type::Any());
      case NodeKind::kClosure: return check(*n.kids[0]);
    }
    return Type::Any();
  }

  TypeRef name(Node& n) {
    const Shape::Entry* e = shape_.Find(n.text);
    if (!e) {
      // A nil-safe name that the shape lacks is no error. Its slot stays negative, which the
      // evaluator reads as nil.
      if (n.flag) return Type::Nil();
      return fail(n.pos, "unknown name " + n.text);
    }
    n.slot = static_cast<int32_t>(e->index);
    // The callee is what tells a method from a field later: slot 0 may be either, since the two
    // are numbered separately.
    if (e->is_method) n.callee = e->type;
    return e->type;
  }

  TypeRef unary(Node& n) {
    TypeRef t = check(*n.kids[0]);
    bool ok = n.op == Op::kNot ? isBool(t) : isNumber(t);
    if (!ok) return fail(n.pos, fmt::format("invalid operation: {} (mismatched type {})", n.text, t->Name()));
    if (n.op == Op::kNot) return Type::Bool();
    return isAny(t) ? Type::Any() : t;
  }

  TypeRef binary(Node& n) {
    TypeRef l = check(*n.kids[0]);
    TypeRef r = check(*n.kids[1]);
    TypeRef result;
    switch (n.op) {
      case Op::kOr:
      case Op::kAnd:
        if (isBool(l) && isBool(r)) result = Type::Bool();
        break;
      case Op::kEqual:
      case Op::kNotEqual:
        // Equality is wider than ordering: two values of the same kind compare, arrays and maps
        // included, and nil or any compares with everything. An int compares with a float, but an
        // int with a string is refused.
        if ((isNumber(l) && isNumber(r)) || l->kind() == r->kind() || isAny(l) || isAny(r) || isNil(l) || isNil(r)) {
          result = Type::Bool();
        }
        break;
      case Op::kLess:
      case Op::kGreater:
      case Op::kLessEqual:
      case Op::kGreaterEqual:
        if ((isNumber(l) && isNumber(r)) || (isText(l) && isText(r))) result = Type::Bool();
        break;
      case Op::kAdd:
        // With two operands of type any, the number test below succeeds first and combined gives
        // any, so the sum may still be a number or a text. `any + string` fails the number test
        // and reaches the last branch, which gives string.
        if (l->kind() == TypeKind::kString && r->kind() == TypeKind::kString) {
          result = Type::String();
        } else if (isNumber(l) && isNumber(r)) {
          result = combined(l, r);
        } else if (isText(l) && isText(r)) {
          result = Type::String();
        }
        break;
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv:
        if (isNumber(l) && isNumber(r)) result = combined(l, r);
        break;
      case Op::kMod:
        if (isInt(l) && isInt(r)) result = Type::Int();
        break;
      case Op::kPow:
        if (isNumber(l) && isNumber(r)) result = Type::Float();
        break;
      case Op::kRange:
        if (isInt(l) && isInt(r)) result = Type::ArrayOf(Type::Int());
        break;
      case Op::kIn:
      case Op::kNotIn:
        if (isArray(r) || isMap(r) || isNil(r)) result = Type::Bool();
        break;
      case Op::kMatches:
      case Op::kContains:
      case Op::kStartsWith:
      case Op::kEndsWith:
        if (isText(l) && isText(r)) result = Type::Bool();
        break;
      default:
        break;
    }
    // An empty result means no case accepted the operand types, or the operator is not a binary
    // one known here.
    if (!result) {
      return fail(n.pos, fmt::format("invalid operation: {} (mismatched types {} and {})", n.text, l->Name(), r->Name()));
    }
    return result;
  }

  TypeRef conditional(Node& n) {
    TypeRef c = check(*n.kids[0]);
    bool ok = isBool(c);
    // The failure is recorded but the branches are still checked, so their nodes get types and
    // slots too.
    if (!ok) fail(n.kids[0]->pos, fmt::format("non-bool expression (type {}) used as condition", c->Name()));
    // The short form has no first branch and yields the condition itself, so the condition's type
    // takes its place.
    TypeRef first = n.kids[1] ? check(*n.kids[1]) : c;
    TypeRef second = check(*n.kids[2]);
    if (!ok) return Type::Any();
    // A nil branch gives way to the type of the other: `c ? nil : 3` is int. Branches of unrelated
    // types, such as int and string, give any.
    if (isNil(first)) return second;
    if (isNil(second)) return first;
    if (assignable(first, second)) return first;
    return Type::Any();
  }

  TypeRef member(Node& n) {
    TypeRef x = check(*n.kids[0]);
    // Any member name is accepted on a map, as the keys are known only at run time; the type is
    // that of the map's elements.
    if (x->kind() == TypeKind::kMap) return x->element();
    if (isAny(x)) return Type::Any();
    if (n.flag) return Type::Nil();
    return fail(n.pos, fmt::format("type {} has no field {}", x->Name(), n.text));
  }

  TypeRef methodCall(Node& n) {
    TypeRef x = check(*n.kids[0]);
    for (size_t i = 1; i < n.kids.size(); ++i) check(*n.kids[i]);
    // No type of this language has methods; only run time can tell for any.
    if (isAny(x)) return Type::Any();
    if (n.flag) return Type::Nil();
    return fail(n.pos, fmt::format("type {} has no method {}", x->Name(), n.text));
  }

  TypeRef call(Node& n) {
    const Shape::Entry* e = shape_.Find(n.text);
    bool known = e && e->is_method;
    // Recorded before the arguments are checked, so an unknown function is reported ahead of
    // errors inside its arguments. For a known function it is the other way round: argument errors
    // come before a wrong count.
    if (!known) fail(n.pos, "unknown func " + n.text);
    std::vector<TypeRef> args;
    for (NodePtr& k : n.kids) args.push_back(check(*k));
    if (!known) return Type::Any();
    const Type& f = *e->type;
    n.slot = static_cast<int32_t>(e->index);
    n.callee = e->type;
    if (args.size() < f.params().size()) return fail(n.pos, "not enough arguments to call " + n.text);
    if (args.size() > f.params().size()) return fail(n.pos, "too many arguments to call " + n.text);
    for (size_t i = 0; i < args.size(); ++i) {
      if (!assignable(args[i], f.params()[i])) {
        return fail(n.kids[i]->pos, fmt::format("cannot use {} as argument (type {}) to call {} ", args[i]->Name(),
                                                f.params()[i]->Name(), n.text));
      }
    }
    // A method without a result type counts as returning nil.
    return f.result() ? f.result() : Type::Nil();
  }

  TypeRef builtin(Node& n) {
    TypeRef c = check(*n.kids[0]);
    if (n.builtin == Builtin::kLen) {
      if (isArray(c) || isMap(c) || isText(c)) return Type::Int();
      return fail(n.pos, fmt::format("invalid argument for len (type {})", c->Name()));
    }
    bool ok = isArray(c);
    if (!ok) fail(n.pos, fmt::format("builtin {} takes only array (got {})", n.text, c->Name()));
    // For any, or for an operand already refused above, the element type is unknown, and the
    // closure is checked with `#` as any.
    TypeRef element = c->kind() == TypeKind::kArray ? c->element() : Type::Any();
    Node& closure = *n.kids[1];
    // The array operand was checked before this push, so a `#` in it still means the element of
    // the outer closure. The pop must match the push, or later `#` nodes would take the wrong
    // type.
    elements_.push_back(element);
    TypeRef body = check(closure);
    elements_.pop_back();
    // map is exempt because its closure's value becomes an element of the result; the other
    // builtins use it as a condition.
    if (n.builtin != Builtin::kMap && !isBool(body)) {
      return fail(closure.pos, fmt::format("closure should return boolean (got {})", body->Name()));
    }
    if (!ok) return Type::Any();
    switch (n.builtin) {
      case Builtin::kCount: return Type::Int();
      case Builtin::kFilter: return c->kind() == TypeKind::kArray ? c : Type::ArrayOf(Type::Any());
      case Builtin::kMap: return Type::ArrayOf(body);
      default: return Type::Bool();
    }
  }

  TypeRef index(Node& n) {
    TypeRef x = check(*n.kids[0]);
    TypeRef i = check(*n.kids[1]);
    if (!isArray(x) && !isMap(x)) {
      return fail(n.pos, fmt::format("invalid operation: type {} does not support indexing", x->Name()));
    }
    // The index may be an int or a string for either container here. Whether it suits the actual
    // array or map is settled at run time.
    if (!isInt(i) && !isText(i)) {
      return fail(n.kids[1]->pos, fmt::format("invalid operation: cannot use {} as index to {}", i->Name(), x->Name()));
    }
    return isAny(x) ? Type::Any() : x->element();
  }

  TypeRef slice(Node& n) {
    TypeRef x = check(*n.kids[0]);
    std::vector<Node*> bounds;
    // Child 1 is the lower bound and child 2 the upper; either is null when left out.
    for (size_t k = 1; k < 3; ++k) {
      if (n.kids[k]) {
        check(*n.kids[k]);
        bounds.push_back(n.kids[k].get());
      }
    }
    if (!isArray(x) && !isMap(x) && !isText(x)) {
      return fail(n.pos, fmt::format("invalid operation: cannot slice {}", x->Name()));
    }
    for (Node* b : bounds) {
      if (!isInt(b->type)) {
        return fail(b->pos, fmt::format("invalid operation: non-integer slice index {}", b->type->Name()));
      }
    }
    return x;
  }

  const Shape& shape_;
  std::optional<CompileError> error_;
  std::vector<TypeRef> elements_;  // the `#` types of the enclosing closures
};

}  // namespace

CheckResult Check(Node& root, const Shape& shape) { return Checker(shape).Run(root); }

}  // namespace zembrant::expression
