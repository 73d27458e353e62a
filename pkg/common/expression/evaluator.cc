/*
 * Runs a compiled expression tree by recursing over its nodes, within limits on steps and memory.
 * Two functions call each other: eval writes any node's result as a Value, while test writes a
 * plain bool for conditions, logical operators and comparisons. Each returns false on failure and
 * leaves the message in error_, so a caller has to stop at the first false and not read its
 * output. The functions at the end make a new Evaluator per run; what carries over between runs is
 * in the SharedBudget. Names and calls reach the Environment by the slot numbers stored in the
 * nodes.
 */
#include "pkg/common/expression/evaluator.h"

#include <re2/re2.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/common/expression/builtins.h"
#include "pkg/common/expression/operations.h"

namespace zembrant::expression {

namespace {

// Byte equality that stays out of memcmp for the short texts filters compare.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
// The sizes are compared first, so sameBytes never reads past the shorter text.
inline bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kFunc: return "func";
  }
  return "?";
}

// Whether a run-time value fits a parameter of static type `t`.
bool fits(const Value& v, const Type& t) {
  // Needed at run time because an argument whose static type is any may turn out to be of another
  // kind. Nil passes for array and map parameters, but not for bool, int, float or string.
  switch (t.kind()) {
    case TypeKind::kAny: return true;
    case TypeKind::kBool: return v.kind() == Kind::kBool;
    case TypeKind::kInt: return v.kind() == Kind::kInt;
    case TypeKind::kFloat: return v.kind() == Kind::kFloat;
    case TypeKind::kString: return v.kind() == Kind::kString;
    case TypeKind::kArray: return v.kind() == Kind::kArray || v.IsNil();
    case TypeKind::kMap: return v.kind() == Kind::kMap || v.IsNil();
    case TypeKind::kFunc: return v.kind() == Kind::kFunc;
    case TypeKind::kNil: return v.IsNil();
  }
  return false;
}

// Holds the state of one run: counters, the current closure scope and the error. The counters are
// never reset, and Run and RunTest move the error out, so an object serves a single run.
class Evaluator {
 public:
  explicit Evaluator(const Environment& env, SharedBudget* shared = nullptr) : env_(env), shared_(shared) {}

  base::Result<Value> Run(const Node& root) {
    Value out;
    if (!eval(root, out)) return base::Fail(std::move(error_));
    return out;
  }

  base::Result<bool> RunTest(const Node& root) {
    // The run count lives in the shared budget because a single run may be too short to reach the
    // clock check in spend. Starting from 0, runs 256, 512 and so on read the clock here; the
    // others skip it unless the budget is already exhausted.
    if (shared_ != nullptr) {
      // Runs that take no step at all still meet the time bound.
      bool read_clock = ++shared_->runs % kRunsBetweenClockReads == 0;
      if ((shared_->exhausted || read_clock) && !checkShared()) return base::Fail(std::move(error_));
    }
    bool out;
    if (!test(root, out)) return base::Fail(std::move(error_));
    return out;
  }

 private:
  // One link in the chain of closures being run, innermost first. It lives on the stack of builtin
  // and points into the array walked there, so it must not be used after its turn of the loop.
  struct Scope {
    const Value* element;
    const Scope* parent;
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool mismatch(const Node& n, const Value& l, const Value& r) {
    return fail("invalid operation: " + n.text + " (mismatched types " + kindName(l) + " and " + kindName(r) + ")");
  }
  // Steps are charged before the work they stand for. Spending exactly the limit is still allowed:
  // with a shared balance of 3, a charge of 3 leaves 0 and passes, and a further charge of 1
  // leaves -1 and fails.
  bool spend(int64_t steps) {
    steps_ += steps;
    if (steps_ > kStepBudget) return fail("evaluation step limit exceeded");
    if (shared_ != nullptr) {
      shared_->steps -= steps;
      since_clock_ += steps;
      // The clock is read now and then, not at every step.
      if (shared_->steps < 0 || since_clock_ >= kStepsBetweenClockReads) {
        since_clock_ = 0;
        return checkShared();
      }
    }
    return true;
  }
  // Sets exhausted before failing, which is what lets RunTest turn later runs away before they
  // evaluate a node.
  bool checkShared() {
    if (shared_->exhausted || shared_->steps < 0) {
      shared_->exhausted = true;
      return fail("step budget of all runs exceeded");
    }
    if (std::chrono::steady_clock::now() >= shared_->deadline) {
      shared_->exhausted = true;
      shared_->timed_out = true;
      return fail("time budget of all runs exceeded");
    }
    return true;
  }
  // Counts array elements and map entries, not bytes, and gives nothing back when a temporary
  // dies. The request is compared with what is left instead of being added first, so a huge count
  // cannot overflow the sum. With 10 left, 9 passes and 10 fails: the total stays below the
  // budget.
  bool allocate(int64_t elements) {
    if (elements >= kMemoryBudget - memory_) return fail("memory budget exceeded");
    memory_ += elements;
    return true;
  }
  bool wantBool(const Value& v, const char* what) {
    if (v.kind() == Kind::kBool) return true;
    return fail(std::string(what) + " needs a bool, not " + kindName(v));
  }

  // eval, with the two commonest leaves done in place.
  bool leaf(const Node& n, Value& out) {
    if (n.kind == NodeKind::kString) {
      out = Value::StringRef(n.text);
      return true;
    }
    // Names without a slot and names of methods need the other cases of kName, so they go on to
    // eval.
    if (n.kind == NodeKind::kName && n.slot >= 0 && !n.callee) {
      out = env_.Field(static_cast<uint32_t>(n.slot));
      return true;
    }
    return eval(n, out);
  }

  // `not` and the operators that yield a bool go to test with the same node, and test sends the
  // nodes it does not handle itself back here. Both sides must keep to the same split, or they
  // would call each other on one node without end.
  bool eval(const Node& n, Value& out) {
    switch (n.kind) {
      case NodeKind::kNil: out = Value(); return true;
      case NodeKind::kBool: out = Value::Bool(n.flag); return true;
      case NodeKind::kInt: out = Value::Int(n.int_value); return true;
      case NodeKind::kFloat: out = Value::Float(n.float_value); return true;
      case NodeKind::kString: out = Value::StringRef(n.text); return true;
      case NodeKind::kConstant: out = n.constant.Borrowed(); return true;
      case NodeKind::kName:
        if (n.slot < 0) out = Value();  // a nil-safe name the environment lacks
        else if (n.callee) out = Value::Func(static_cast<uint32_t>(n.slot));
        else out = env_.Field(static_cast<uint32_t>(n.slot));
        return true;
      case NodeKind::kPointer:
        // scope_ is null outside the closures of builtins, so a `#` there ends as an error.
        if (!scope_) return fail("no current element");
        out = *scope_->element;
        return true;
      case NodeKind::kUnary: {
        if (n.op != Op::kNot) return unary(n, out);
        bool b;
        if (!test(n, b)) return false;
        out = Value::Bool(b);
        return true;
      }
      case NodeKind::kBinary: {
        if (!yieldsBool(n.op)) return binary(n, out);
        bool b;
        if (!test(n, b)) return false;
        out = Value::Bool(b);
        return true;
      }
      case NodeKind::kBetween: return between(n, out);
      case NodeKind::kConditional: return conditional(n, out);
      case NodeKind::kMember: return member(n, out);
      case NodeKind::kMethodCall: return methodCall(n, out);
      case NodeKind::kCall: return call(n, out);
      case NodeKind::kBuiltin: return builtin(n, out);
      case NodeKind::kIndex: return index(n, out);
      case NodeKind::kSlice: return slice(n, out);
      case NodeKind::kArray: return array(n, out);
      case NodeKind::kMap: return map(n, out);
      case NodeKind::kClosure: return eval(*n.kids[0], out);
    }
    return fail("unknown node");
  }

  // The rarer nodes live outside eval, which keeps its frame small.
  [[gnu::noinline]] bool array(const Node& n, Value& out) {
    // Charged before the array is made, so a literal over the budget is never built.
    if (!allocate(static_cast<int64_t>(n.kids.size()))) return false;
    Array elements(n.kids.size());
    for (size_t i = 0; i < n.kids.size(); ++i) {
      if (!eval(*n.kids[i], elements[i])) return false;
    }
    out = Value::MakeArray(std::move(elements));
    return true;
  }

  [[gnu::noinline]] bool map(const Node& n, Value& out) {
    auto map = std::make_shared<ValueMap>();
    for (size_t i = 0; i + 1 < n.kids.size(); i += 2) {
      Value key, value;
      if (!eval(*n.kids[i], key)) return false;
      if (key.kind() != Kind::kString) return fail("a map key must be a string, not " + kindName(key));
      if (!eval(*n.kids[i + 1], value)) return false;
      map->Insert(std::string(key.AsString()), std::move(value));
    }
    // The charge is the number of entries the map ended up with, not the number of pairs written.
    if (!allocate(static_cast<int64_t>(map->Size()))) return false;
    out = Value::MakeMap(std::move(map));
    return true;
  }

  // The object is evaluated, so its own failure still counts, but the arguments are not. A
  // nil-safe call then gives nil whatever the object is, and any other call fails. Methods of the
  // environment go through call instead.
  [[gnu::noinline]] bool methodCall(const Node& n, Value& out) {
    Value x;
    if (!eval(*n.kids[0], x)) return false;
    if (n.flag) {
      out = Value();
      return true;
    }
    return fail("a value of kind " + kindName(x) + " has no method " + n.text);
  }

  // `not` does not get here, as eval hands it to test.
  bool unary(const Node& n, Value& out) {
    Value v;
    if (!eval(*n.kids[0], v)) return false;
    if (ApplyUnary(n.op, v, out) == Fault::kNone) return true;
    return fail("invalid operation: " + n.text + " (mismatched type " + kindName(v) + ")");
  }

  // An operator counts as yielding a bool unless it is excluded here, so a new one with another
  // kind of result has to be added to the exclusions.
  static bool yieldsBool(Op op) { return !IsArithmetic(op) && op != Op::kRange; }

  // Evaluates a node whose result must be a bool. Logical operators and
  // comparisons come here directly, so no Value is made for their results.
  bool test(const Node& n, bool& out) {
    if (n.kind == NodeKind::kBool) {
      out = n.flag;
      return true;
    }
    if (n.kind == NodeKind::kUnary && n.op == Op::kNot) {
      Value v;
      const Node& k = *n.kids[0];
      // A logical operand stays in plain bools: for `not (a == b)`, test writes the result of a ==
      // b into `out`, which is then flipped.
      if (isLogical(k)) {
        if (!test(k, out)) return false;
      } else {
        if (!eval(k, v)) return false;
        if (v.kind() != Kind::kBool) return fail("invalid operation: " + n.text + " (mismatched type " + kindName(v) + ")");
        out = v.AsBool();
      }
      out = !out;
      return true;
    }
    if (n.kind != NodeKind::kBinary || !yieldsBool(n.op)) {
      Value v;
      if (!eval(n, v) || !wantBool(v, "a condition")) return false;
      out = v.AsBool();
      return true;
    }
    if (n.op == Op::kOr || n.op == Op::kAnd) {
      if (!operand(n, *n.kids[0], out)) return false;
      // The left side decides alone when it is true for `or` or false for `and`, and the right
      // side is then not evaluated, so it can neither fail nor spend steps. Otherwise the right
      // side is the result: `false or x` gives x, and so does `true and x`.
      if (out == (n.op == Op::kOr)) return true;
      return operand(n, *n.kids[1], out);
    }
    Value l, r;
    if (!leaf(*n.kids[0], l) || !leaf(*n.kids[1], r)) return false;
    switch (n.op) {
      case Op::kEqual:
      case Op::kNotEqual: {
        bool same;
        if (l.kind() == Kind::kString && r.kind() == Kind::kString) {
          same = sameText(l.AsString(), r.AsString());
        } else {
          // Comparing arrays may visit their elements, so the length of the left one is paid
          // first.
          if (l.kind() == Kind::kArray && !spend(static_cast<int64_t>(l.AsArray().size()))) return false;
          same = Equal(l, r);
        }
        // For `!=` the second comparison is false, so unequal values give false == false, which is
        // true.
        out = same == (n.op == Op::kEqual);
        return true;
      }
      case Op::kLess:
      case Op::kGreater:
      case Op::kLessEqual:
      case Op::kGreaterEqual: {
        Order order = Compare(l, r);
        if (order == Order::kMismatch) return mismatch(n, l, r);
        out = Holds(n.op, order);
        return true;
      }
      case Op::kIn:
      case Op::kNotIn: {
        bool found = false;
        if (r.kind() == Kind::kArray) {
          // The whole length is charged up front, even if the first element matches: a search in
          // 500 elements costs 500 steps.
          if (!spend(static_cast<int64_t>(r.AsArray().size()))) return false;
          for (const Value& e : r.AsArray()) {
            if (Equal(l, e)) {
              found = true;
              break;
            }
          }
        } else if (r.kind() == Kind::kMap) {
          if (l.kind() != Kind::kString) return fail("a map key must be a string, not " + kindName(l));
          Value ignored;
          found = r.AsMap().Find(l.AsString(), ignored);
        } else if (!r.IsNil()) {
          return mismatch(n, l, r);
        }
        // A nil right side holds nothing, so `x in nil` is false and `x not in nil` is true.
        out = found == (n.op == Op::kIn);
        return true;
      }
      case Op::kMatches: {
        if (l.kind() != Kind::kString || r.kind() != Kind::kString) return mismatch(n, l, r);
        // A literal pattern was compiled with the tree. Any other pattern is compiled anew on each
        // evaluation, and an invalid one fails the run. PartialMatch accepts a match anywhere in
        // the text unless the pattern is anchored.
        if (n.regex) {
          out = RE2::PartialMatch(l.AsString(), *n.regex);
          return true;
        }
        RE2::Options options(RE2::Quiet);
        RE2 re(r.AsString(), options);
        if (!re.ok()) return fail(re.error());
        out = RE2::PartialMatch(l.AsString(), re);
        return true;
      }
      case Op::kContains:
      case Op::kStartsWith:
      case Op::kEndsWith: {
        if (l.kind() != Kind::kString || r.kind() != Kind::kString) return mismatch(n, l, r);
        std::string_view a = l.AsString(), b = r.AsString();
        if (n.op == Op::kContains) {
          out = a.find(b) != std::string_view::npos;
        } else {
          // For a text of 10 bytes and an ending of 4, the comparison starts at byte 6. The offset
          // has no meaning when `b` is longer than `a`, so the size test below must stay in front
          // of its use.
          size_t at = n.op == Op::kStartsWith ? 0 : a.size() - b.size();
          out = a.size() >= b.size() && sameBytes(a.data() + at, b.data(), b.size());
        }
        return true;
      }
      default:
        return fail("unknown operator " + n.text);
    }
  }

  // Names the nodes that test settles without making a Value for their own result; it has to match
  // the cases test handles before it falls back to eval.
  static bool isLogical(const Node& n) {
    return (n.kind == NodeKind::kBinary && yieldsBool(n.op)) || (n.kind == NodeKind::kUnary && n.op == Op::kNot) ||
           n.kind == NodeKind::kBool;
  }

  // One side of `or` or `and`, which must be a bool.
  bool operand(const Node& op, const Node& side, bool& out) {
    // `op` serves only to name the operator in the error, as it was written in the source.
    if (isLogical(side)) return test(side, out);
    Value v;
    if (!eval(side, v) || !wantBool(v, op.text.c_str())) return false;
    out = v.AsBool();
    return true;
  }

  [[gnu::noinline]] bool binary(const Node& n, Value& out) {
    Value l, r;
    // Both sides are evaluated, left first, so an error on the left is the one reported.
    if (!eval(*n.kids[0], l) || !eval(*n.kids[1], r)) return false;
    if (IsArithmetic(n.op)) {
      Fault fault = ApplyArithmetic(n.op, l, r, out);
      if (fault == Fault::kNone) return true;
      return fault == Fault::kDivideByZero ? fail("integer divide by zero") : mismatch(n, l, r);
    }
    if (n.op == Op::kRange) {
      if (l.kind() != Kind::kInt || r.kind() != Kind::kInt) return mismatch(n, l, r);
      // The length of a range between distant ints may not fit in 64 bits. It is therefore
      // compared with the budget at full width before it is narrowed, and charged before MakeRange
      // builds anything.
      __int128 count = RangeLength(l.AsInt(), r.AsInt());
      if (count >= kMemoryBudget) return fail("memory budget exceeded");
      if (!allocate(static_cast<int64_t>(count))) return false;
      out = MakeRange(l.AsInt(), r.AsInt());
      return true;
    }
    return fail("unknown operator " + n.text);
  }

  [[gnu::noinline]] bool between(const Node& n, Value& out) {
    Value x;
    if (!eval(*n.kids[0], x)) return false;
    // The bounds are read straight from int_value and are not evaluated, so both must be int
    // literal nodes. Each end is included: 5 in 1..5 passes both comparisons and gives true, and
    // `not in` turns that into false.
    Order low = Compare(x, Value::Int(n.kids[1]->int_value));
    if (low == Order::kMismatch) return fail("invalid operation: >= (mismatched types " + kindName(x) + " and int)");
    bool inside = Holds(Op::kGreaterEqual, low) && Holds(Op::kLessEqual, Compare(x, Value::Int(n.kids[2]->int_value)));
    out = Value::Bool(inside == (n.op == Op::kIn));
    return true;
  }

  [[gnu::noinline]] bool conditional(const Node& n, Value& out) {
    bool c;
    if (!test(*n.kids[0], c)) return false;
    if (c) {
      // In the short form the condition is itself the result, and it is known to be true here.
      if (!n.kids[1]) {
        out = Value::Bool(true);
        return true;
      }
      return eval(*n.kids[1], out);
    }
    return eval(*n.kids[2], out);
  }

  bool member(const Node& n, Value& out) {
    Value x;
    if (!leaf(*n.kids[0], x)) return false;
    if (x.kind() == Kind::kMap) {
      const MapView& m = x.AsMap();
      // A key the map lacks is no error, nil-safe or not: the map supplies its own value for it.
      // The nil-safe flag matters only when the object is no map.
      if (!m.FindKey(n.text, out)) out = m.Missing();
      return true;
    }
    if (n.flag) {
      out = Value();
      return true;
    }
    return fail("a value of kind " + kindName(x) + " has no field " + n.text);
  }

  [[gnu::noinline]] bool call(const Node& n, Value& out) {
    // Up to four arguments stay on the stack; only longer lists allocate. `args` points to
    // whichever store is used, and both live until the call returns.
    std::array<Value, 4> small;
    Array large;
    Value* args = small.data();
    if (n.kids.size() > small.size()) {
      large.resize(n.kids.size());
      args = large.data();
    }
    // Indexed in step with the arguments, so the signature must have at least as many parameters
    // as the node has kids.
    const std::vector<TypeRef>& params = n.callee->params();
    for (size_t i = 0; i < n.kids.size(); ++i) {
      if (!eval(*n.kids[i], args[i])) return false;
      // Environment::Call relies on matching kinds, and this check is what provides them for
      // arguments that are only known at run time.
      if (!fits(args[i], *params[i])) {
        return fail("cannot use " + kindName(args[i]) + " as argument (type " + params[i]->Name() + ") to call " + n.text);
      }
    }
    auto result = env_.Call(static_cast<uint32_t>(n.slot), std::span<const Value>(args, n.kids.size()));
    if (!result) return fail(result.error().Text());
    out = std::move(*result);
    return true;
  }

  // The walk over the array, with its scopes and budgets, is the
  // evaluator's; what each builtin makes of the closure's results is in
  // builtins.h.
  [[gnu::noinline]] bool builtin(const Node& n, Value& out) {
    Value c;
    if (!eval(*n.kids[0], c)) return false;
    if (n.builtin == Builtin::kLen) {
      if (Length(c, out)) return true;
      return fail("invalid argument for len (kind " + kindName(c) + ")");
    }
    if (c.kind() != Kind::kArray) return fail("builtin " + n.text + " takes only array (got " + kindName(c) + ")");
    // Goes past the closure node to its body, which is evaluated once per element.
    const Node& body = *n.kids[1]->kids[0];
    BuiltinCollector collector(n.builtin);
    for (const Value& e : c.AsArray()) {
      if (!spend(1)) return false;
      // `c` keeps the array alive for the whole walk, so the element pointer stays valid. In a
      // nested builtin, `#` means the inner element until the inner walk restores the outer scope.
      Scope scope{&e, scope_};
      scope_ = &scope;
      bool ok;
      bool stop = false;
      if (collector.TakesValues()) {
        Value r;
        ok = eval(body, r);
        if (ok) collector.TakeValue(std::move(r));
      } else {
        bool t = false;
        ok = test(body, t);
        stop = ok && collector.Take(e, t);
      }
      // Restored before either exit below, as `scope` dies with this turn of the loop.
      scope_ = scope.parent;
      if (!ok) return false;
      if (stop) break;
    }
    // Only filter and map build an array, and it is charged once, when its size is known. Until
    // then the step charged for each element bounds its growth.
    if (collector.Made() >= 0 && !allocate(collector.Made())) return false;
    collector.Finish(out);
    return true;
  }

  bool index(const Node& n, Value& out) {
    Value x, i;
    if (!leaf(*n.kids[0], x)) return false;
    const Node& key = *n.kids[1];
    // A literal key is looked up directly from the node, without making a Value for it.
    if (key.kind == NodeKind::kString && x.kind() == Kind::kMap) {
      const MapView& m = x.AsMap();
      if (!m.FindKey(key.text, out)) out = m.Missing();
      return true;
    }
    if (!eval(key, i)) return false;
    if (x.kind() == Kind::kArray) {
      if (i.kind() != Kind::kInt) return fail("an array index must be an int, not " + kindName(i));
      std::span<const Value> a = x.AsArray();
      // The negative test comes first because the cast would turn -1 into a huge unsigned number.
      // Indexes do not count from the end, and for an empty array each one is out of range.
      if (i.AsInt() < 0 || static_cast<uint64_t>(i.AsInt()) >= a.size()) {
        return fail("index " + std::to_string(i.AsInt()) + " out of range [0, " + std::to_string(a.size()) + ")");
      }
      out = a[static_cast<size_t>(i.AsInt())];
      return true;
    }
    if (x.kind() == Kind::kMap) {
      if (i.kind() != Kind::kString) return fail("a map key must be a string, not " + kindName(i));
      const MapView& m = x.AsMap();
      if (!m.Find(i.AsString(), out)) out = m.Missing();
      return true;
    }
    return fail("a value of kind " + kindName(x) + " cannot be indexed");
  }

  [[gnu::noinline]] bool slice(const Node& n, Value& out) {
    Value x;
    if (!eval(*n.kids[0], x)) return false;
    int64_t bounds[2] = {0, -1};
    for (int k = 0; k < 2; ++k) {
      // An omitted bound is a null kid, but its place must exist, so the node has three kids.
      if (!n.kids[k + 1]) continue;
      Value b;
      if (!eval(*n.kids[k + 1], b)) return false;
      if (b.kind() != Kind::kInt) return fail("a slice bound must be an int, not " + kindName(b));
      if (b.AsInt() < 0) return fail("negative slice bound " + std::to_string(b.AsInt()));
      bounds[k] = b.AsInt();
    }
    uint64_t size;
    if (x.kind() == Kind::kArray) size = x.AsArray().size();
    else if (x.kind() == Kind::kString) size = x.AsString().size();
    else return fail("a value of kind " + kindName(x) + " cannot be sliced");
    // The -1 in `bounds` is never used as a bound: without an upper kid the size takes its place.
    uint64_t to = n.kids[2] ? static_cast<uint64_t>(bounds[1]) : size;
    uint64_t from = static_cast<uint64_t>(bounds[0]);
    // Bounds past the end are clamped instead of failing. With 5 elements, from 3 to 10 becomes 3
    // to 5, and from 4 to 2 becomes 2 to 2, which is empty. The order matters, as `from` is held
    // to the clamped `to`.
    if (to > size) to = size;
    if (from > to) from = to;
    out = x.Sub(from, to);
    return true;
  }

  // A larger interval makes the clock cheaper but lets a run go on longer past the deadline before
  // it notices.
  static constexpr int64_t kStepsBetweenClockReads = 4096;
  static constexpr uint64_t kRunsBetweenClockReads = 256;

  const Environment& env_;
  SharedBudget* shared_ = nullptr;
  // Steps since this run last read the clock. It starts at 0 in each run, so runs shorter than the
  // interval depend on the check in RunTest.
  int64_t since_clock_ = 0;
  const Scope* scope_ = nullptr;
  // Elements charged so far in this run; it only grows.
  int64_t memory_ = 0;
  int64_t steps_ = 0;
  std::string error_;
};

}  // namespace

base::Result<Value> Evaluate(const Node& root, const Environment& env) { return Evaluator(env).Run(root); }

base::Result<bool> EvaluateTest(const Node& root, const Environment& env) { return Evaluator(env).RunTest(root); }

// The limits of a single run start afresh on each call, while `shared` is drawn down across calls
// and must outlive this one.
base::Result<bool> EvaluateTest(const Node& root, const Environment& env, SharedBudget& shared) {
  return Evaluator(env, &shared).RunTest(root);
}

}  // namespace zembrant::expression
