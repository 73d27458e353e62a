/*
 * Builds a syntax tree from a token list by recursive descent with precedence climbing. expression
 * combines operands by operator level, primary reads one operand, and postfix wraps it in member,
 * index, slice and method call nodes. The methods share one cursor over the tokens, and a null
 * NodePtr from any of them means that an error has been recorded, so callers return at once. Run
 * then gives back either the tree or the first error.
 */
#include "pkg/common/expression/parser.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "pkg/common/base/text.h"
#include "pkg/common/expression/lexer.h"

namespace zembrant::expression {

namespace {

struct BuiltinName {
  std::string_view name;
  Builtin builtin;
};
constexpr BuiltinName kBuiltins[] = {
    {"len", Builtin::kLen}, {"all", Builtin::kAll}, {"none", Builtin::kNone},
    {"any", Builtin::kAny}, {"one", Builtin::kOne}, {"filter", Builtin::kFilter},
    {"map", Builtin::kMap}, {"count", Builtin::kCount},
};

// An operator word such as `in` may still serve as a member name.
bool isNameText(std::string_view text) {
  // Empty text is refused here because the loop below would accept it without looking at a
  // character.
  if (text.empty()) return false;
  for (size_t off = 0; off < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(off));
    // A digit may follow but not lead, as in an ordinary identifier. Decoding whole runes lets
    // letters outside ASCII count as one character each.
    bool ok = IsLetterRune(r.rune) || r.rune == '_' || r.rune == '$' || (off > 0 && IsDigitRune(r.rune));
    if (!ok) return false;
    off += r.width;
  }
  return true;
}

std::string syntaxError(std::string_view text, bool range) {
  return fmt::format("parsing {}: {}", base::Quote(text), range ? "value out of range" : "invalid syntax");
}

// Serves a single parse: Run moves the error out and the cursor is not rewound. The token list
// must not be empty, since cur() indexes it without a check, and it is expected to end with an EOF
// token, on which the cursor comes to rest.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : toks_(tokens) {}

  std::expected<NodePtr, CompileError> Run() {
    NodePtr root = expression(0);
    // A complete expression followed by more tokens is an error: `a b` parses `a` and then reports
    // `b`.
    if (root && cur().kind != TokenKind::kEOF) unexpected();
    if (error_) return std::unexpected(std::move(*error_));
    return root;
  }

 private:
  const Token& cur() const { return toks_[i_]; }
  void take() {
    // The cursor stops on the last token, so cur() stays valid however often take is called. Loops
    // therefore end because EOF fails to parse, not because tokens run out.
    if (i_ + 1 < toks_.size()) ++i_;
  }
  bool isOp(std::string_view t) const { return cur().Is(TokenKind::kOperator, t); }
  bool isBracket(std::string_view t) const { return cur().Is(TokenKind::kBracket, t); }

  std::nullptr_t fail(std::string message, Position pos) {
    // The first error wins. Callers may report again while they unwind, and that must not hide the
    // original cause.
    if (!error_) error_ = CompileError{std::move(message), pos};
    return nullptr;
  }
  std::nullptr_t unexpected() { return fail("unexpected token " + Describe(cur()), cur().pos); }

  // Takes the token only on a match. Otherwise the cursor stays put and the error points at the
  // token found there.
  bool expect(TokenKind kind, std::string_view text) {
    if (cur().Is(kind, text)) {
      take();
      return true;
    }
    unexpected();
    return false;
  }

  NodePtr node(NodeKind kind, Position pos) { return std::make_unique<Node>(kind, pos); }

  // Adds the kids and enforces the depth bound on the result.
  NodePtr finish(NodePtr n) {
    int d = 0;
    for (const NodePtr& k : n->kids) {
      // Kids can be null: a slice without a bound or a conditional without its first branch leaves
      // an empty place.
      if (k) d = std::max(d, k->depth);
    }
    n->depth = d + 1;
    // Measures the tree rather than the recursion. In `1+1+1` each `+` puts the former result one
    // level lower, although the parser returns to the same loop each time.
    if (n->depth > kMaxDepth) return tooDeep(n->pos);
    return n;
  }
  std::nullptr_t tooDeep(Position pos) {
    return fail(fmt::format("expression is nested too deeply (more than {} levels)", kMaxDepth), pos);
  }

  // Reads operators of at least min_level and leaves weaker ones to the caller. In `a - b - c` the
  // right side of the first `-` (30) is read at 31, so it stops before the second `-`, and the
  // loop makes `(- (- a b) c)`. `**` reads its right side at its own level 70, so `2 ** 3 ** 2`
  // groups to the right.
  NodePtr expression(int min_level) {
    NodePtr left = primary();
    if (!left) return nullptr;
    while (cur().kind == TokenKind::kOperator) {
      const BinaryOperator* op = FindBinaryOperator(cur().text);
      if (!op || op->level < min_level) break;
      // Copied before take moves the cursor. The node gets the operator's position, which is where
      // later errors about this operation point.
      Token op_token = cur();
      take();
      NodePtr right = expression(op->right_associative ? op->level : op->level + 1);
      if (!right) return nullptr;
      NodePtr n = node(NodeKind::kBinary, op_token.pos);
      n->op = op->op;
      n->text = op_token.text;
      // A literal pattern is compiled once here, so a bad one fails the parse at the pattern's own
      // position. With any other right side, regex is left unset.
      if (op->op == Op::kMatches && right->kind == NodeKind::kString) {
        // Quiet keeps RE2 from logging a bad pattern; its message goes into the syntax error
        // instead.
        RE2::Options options(RE2::Quiet);
        auto re = std::make_shared<const RE2>(right->text, options);
        if (!re->ok()) return fail(re->error(), right->pos);
        n->regex = std::move(re);
      }
      n->kids.push_back(std::move(left));
      n->kids.push_back(std::move(right));
      left = finish(std::move(n));
      if (!left) return nullptr;
    }
    // Right operands are read at 11 or higher and so leave `?` alone. That makes `a or b ? c : d`
    // test the whole of `a or b`.
    if (min_level == 0 && isOp("?")) return conditional(std::move(left));
    return left;
  }

  // The kids have fixed places: condition, first branch, second branch. With `a ?: b` the first
  // branch stays null and keeps its place.
  NodePtr conditional(NodePtr condition) {
    NodePtr n = node(NodeKind::kConditional, cur().pos);
    take();
    NodePtr first;
    if (isOp(":")) {
      take();
    } else {
      first = expression(0);
      if (!first || !expect(TokenKind::kOperator, ":")) return nullptr;
    }
    // Reading at level 0 lets the second branch be a conditional itself, so `a ? b : c ? d : e`
    // nests to the right.
    NodePtr second = expression(0);
    if (!second) return nullptr;
    n->kids.push_back(std::move(condition));
    n->kids.push_back(std::move(first));
    n->kids.push_back(std::move(second));
    return finish(std::move(n));
  }

  NodePtr primary() {
    if (++nesting_ > kMaxDepth) return tooDeep(cur().pos);
    NodePtr n = primaryInner();
    // nesting_ counts primaries still open: `((1))` reaches 3 at the literal and is back at 0
    // afterwards.
    --nesting_;
    return n;
  }

  NodePtr primaryInner() {
    // Refers to the element in toks_, so t still names this token after take has moved on.
    const Token& t = cur();
    switch (t.kind) {
      case TokenKind::kOperator: {
        if (const UnaryOperator* u = FindUnaryOperator(t.text)) {
          NodePtr n = node(NodeKind::kUnary, t.pos);
          n->op = u->op;
          n->text = t.text;
          take();
          // The operand is read at the unary level. For `-` that is 500, above every binary level,
          // so `-a ** 2` becomes `(** (- a) 2)`.
          NodePtr operand = expression(u->level);
          if (!operand) return nullptr;
          n->kids.push_back(std::move(operand));
          n = finish(std::move(n));
          // A name takes its own postfix parts while the operand is read, so `-a.b[0]` negates the
          // whole chain. Parts are left for this call after an operand that takes none, such as a
          // number.
          return n ? postfix(std::move(n)) : nullptr;
        }
        if (t.text == "#") {
          // closures_ is above zero only while a closure body is being read, which is where an
          // element for `#` exists.
          if (closures_ == 0) return fail("cannot use pointer accessor outside closure", t.pos);
          NodePtr n = node(NodeKind::kPointer, t.pos);
          take();
          return postfix(std::move(n));
        }
        if (t.text == ".") {
          if (closures_ == 0) return fail("cannot use pointer accessor outside closure", t.pos);
          // The dot is not taken: postfix reads it as a member access on this pointer, so `.a`
          // gives the same tree as `#.a`.
          NodePtr pointer = node(NodeKind::kPointer, t.pos);
          return postfix(std::move(pointer));
        }
        return unexpected();
      }
      // Number and string literals skip postfix, so `1[0]` and `"a".b` end at the literal and fail
      // on the next token.
      case TokenKind::kNumber: {
        NodePtr n = number(t);
        if (n) take();
        return n;
      }
      case TokenKind::kString: {
        NodePtr n = node(NodeKind::kString, t.pos);
        n->text = t.text;
        take();
        return n;
      }
      case TokenKind::kIdentifier:
        return identifier();
      case TokenKind::kBracket:
        if (t.text == "(") {
          take();
          // The group starts again at level 0, so it may hold any expression, conditionals
          // included. It adds no node of its own; the grouping shows only in the shape of the
          // tree.
          NodePtr inner = expression(0);
          if (!inner || !expect(TokenKind::kBracket, ")")) return nullptr;
          return postfix(std::move(inner));
        }
        if (t.text == "[") return arrayLiteral();
        if (t.text == "{") return mapLiteral();
        return unexpected();
      case TokenKind::kEOF:
        return unexpected();
    }
    return unexpected();
  }

  // Underscores are dropped first, so `1_000` is 1000. A leading zero has no meaning and `017` is
  // 17. The token is left for the caller to take.
  NodePtr number(const Token& t) {
    std::string text;
    for (char c : t.text) {
      if (c != '_') text.push_back(c);
    }
    // Hex must be tested before floats, because `e` is a hex digit and `0x1E` would otherwise be
    // read as a float.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      uint64_t v = 0;
      std::string_view digits = std::string_view(text).substr(2);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
      bool whole = !digits.empty() && p == digits.data() + digits.size();
      // Reading into an unsigned value tells a too large literal from a malformed one.
      // 0x8000000000000000 fits 64 bits but exceeds INT64_MAX, so it is out of range, and the cast
      // below cannot change the sign.
      if (ec == std::errc::result_out_of_range || (whole && ec == std::errc() && v > INT64_MAX)) {
        return fail("invalid hex literal: " + syntaxError(text, true), t.pos);
      }
      if (ec != std::errc() || !whole) return fail("invalid hex literal: " + syntaxError(text, false), t.pos);
      NodePtr n = node(NodeKind::kInt, t.pos);
      n->int_value = static_cast<int64_t>(v);
      return n;
    }
    if (text.find_first_of(".eE") != std::string::npos) {
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it cannot use and still reports success. `1e`
      // reads as 1 and stops at the `e`, so the end must be compared too.
      bool whole = p == text.data() + text.size();
      if (ec == std::errc::result_out_of_range) {
        return fail("invalid float literal: " + syntaxError(text, true), t.pos);
      }
      if (ec != std::errc() || !whole) return fail("invalid float literal: " + syntaxError(text, false), t.pos);
      NodePtr n = node(NodeKind::kFloat, t.pos);
      n->float_value = v;
      return n;
    }
    // A minus sign is a separate operator, so literals are not negative and 9223372036854775808 is
    // out of range even after `-`. The lowest int has to be written as `-9223372036854775807 - 1`.
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    bool whole = p == text.data() + text.size();
    if (ec == std::errc::result_out_of_range) {
      return fail("invalid integer literal: " + syntaxError(text, true), t.pos);
    }
    if (ec != std::errc() || !whole) return fail("invalid integer literal: " + syntaxError(text, false), t.pos);
    NodePtr n = node(NodeKind::kInt, t.pos);
    n->int_value = v;
    return n;
  }

  NodePtr identifier() {
    Token t = cur();
    take();
    // `true`, `false` and `nil` are settled before calls and take no postfix, so `true.x` fails at
    // the dot.
    if (t.text == "true" || t.text == "false") {
      NodePtr n = node(NodeKind::kBool, t.pos);
      n->flag = t.text == "true";
      return n;
    }
    if (t.text == "nil") return node(NodeKind::kNil, t.pos);
    if (isBracket("(")) {
      // Builtins are tried before ordinary calls, so an environment method called `len` could not
      // be reached this way. Without a `(`, `len` is a plain name.
      for (const BuiltinName& b : kBuiltins) {
        if (b.name == t.text) return builtinCall(t, b.builtin);
      }
      NodePtr n = node(NodeKind::kCall, t.pos);
      n->text = t.text;
      if (!arguments(*n)) return nullptr;
      n = finish(std::move(n));
      return n ? postfix(std::move(n)) : nullptr;
    }
    NodePtr n = node(NodeKind::kName, t.pos);
    n->text = t.text;
    // Looks ahead without taking the token, as postfix still has to read it. In `x?.y` both the
    // name and the member end up flagged.
    n->flag = isOp("?.");
    return postfix(std::move(n));
  }

  // `(` arguments `)`, appended to the node's kids.
  bool arguments(Node& n) {
    take();  // (
    if (isBracket(")")) {
      take();
      return true;
    }
    while (true) {
      NodePtr arg = expression(0);
      if (!arg) return false;
      n.kids.push_back(std::move(arg));
      // A comma must be followed by another argument, so `f(a,)` is an error, whereas array and
      // map literals accept a trailing comma.
      if (isOp(",")) {
        take();
        continue;
      }
      return expect(TokenKind::kBracket, ")");
    }
  }

  // `len` takes one argument. The others need a second one, a closure in braces, which becomes kid
  // 1.
  NodePtr builtinCall(const Token& name, Builtin builtin) {
    NodePtr n = node(NodeKind::kBuiltin, name.pos);
    n->builtin = builtin;
    n->text = name.text;
    take();  // (
    NodePtr arg = expression(0);
    if (!arg) return nullptr;
    n->kids.push_back(std::move(arg));
    if (builtin != Builtin::kLen) {
      if (!expect(TokenKind::kOperator, ",")) return nullptr;
      // Tested before anything inside is read, so `all(list, # > 1)` is reported as an unexpected
      // `#` and not as a pointer outside a closure.
      if (!isBracket("{")) return unexpected();
      NodePtr closure = node(NodeKind::kClosure, cur().pos);
      take();
      // A count rather than a flag, so that after an inner closure ends, `#` is still allowed in
      // the rest of the outer one. The first argument was read before this point and gains no
      // pointer from this call.
      ++closures_;
      NodePtr body = expression(0);
      --closures_;
      if (!body || !expect(TokenKind::kBracket, "}")) return nullptr;
      closure->kids.push_back(std::move(body));
      closure = finish(std::move(closure));
      if (!closure) return nullptr;
      n->kids.push_back(std::move(closure));
    }
    if (!expect(TokenKind::kBracket, ")")) return nullptr;
    n = finish(std::move(n));
    return n ? postfix(std::move(n)) : nullptr;
  }

  NodePtr arrayLiteral() {
    NodePtr n = node(NodeKind::kArray, cur().pos);
    take();
    // At EOF expression fails, which ends the loop for an unclosed `[1,`. Since `]` is tested
    // again after each comma, `[2,]` is accepted.
    while (!isBracket("]")) {
      NodePtr e = expression(0);
      if (!e) return nullptr;
      n->kids.push_back(std::move(e));
      if (isOp(",")) {
        take();
      } else if (!isBracket("]")) {
        return unexpected();
      }
    }
    take();
    n = finish(std::move(n));
    return n ? postfix(std::move(n)) : nullptr;
  }

  NodePtr mapLiteral() {
    NodePtr n = node(NodeKind::kMap, cur().pos);
    take();
    while (!isBracket("}")) {
      const Token& k = cur();
      NodePtr key;
      if (k.kind == TokenKind::kString || k.kind == TokenKind::kNumber || k.kind == TokenKind::kIdentifier) {
        // An unquoted key is its own text and not a variable: `{a: 1}` has the key "a", and `{1_0:
        // 5}` keeps "1_0" as written. A computed key needs parentheses, as in `{(x): 6}`.
        key = node(NodeKind::kString, k.pos);
        key->text = k.text;
        take();
      } else if (k.Is(TokenKind::kBracket, "(")) {
        take();
        key = expression(0);
        if (!key || !expect(TokenKind::kBracket, ")")) return nullptr;
      } else {
        return fail("a map key must be a quoted string, a number, a identifier, or an expression "
                    "enclosed in parentheses (unexpected token " + Describe(k) + ")",
                    k.pos);
      }
      if (!expect(TokenKind::kOperator, ":")) return nullptr;
      NodePtr value = expression(0);
      if (!value) return nullptr;
      // Keys and values alternate in kids, so entry i has its key at 2i and its value at 2i + 1.
      n->kids.push_back(std::move(key));
      n->kids.push_back(std::move(value));
      if (isOp(",")) {
        take();
      } else if (!isBracket("}")) {
        return unexpected();
      }
    }
    take();
    n = finish(std::move(n));
    return n ? postfix(std::move(n)) : nullptr;
  }

  // Wraps x once per round, so a chain nests to the left: `a.b[0]` becomes `(index (. a b) 0)`.
  NodePtr postfix(NodePtr x) {
    while (true) {
      if (isOp(".") || isOp("?.")) {
        bool safe = cur().text == "?.";
        take();
        const Token& name = cur();
        if (name.kind == TokenKind::kEOF) return fail("unexpected end of expression", name.pos);
        // An operator token is accepted as a member name when it is spelled like a word, so
        // `x.in.and` works while `x.==` is refused.
        bool ok = name.kind == TokenKind::kIdentifier || (name.kind == TokenKind::kOperator && isNameText(name.text));
        if (!ok) return fail("expected name", name.pos);
        Token member = name;
        take();
        NodePtr n;
        if (isBracket("(")) {
          n = node(NodeKind::kMethodCall, member.pos);
          // The receiver must be added before the arguments, which are appended after it from kid
          // 1 on.
          n->kids.push_back(std::move(x));
          if (!arguments(*n)) return nullptr;
        } else {
          n = node(NodeKind::kMember, member.pos);
          n->kids.push_back(std::move(x));
        }
        n->text = member.text;
        n->flag = safe;
        x = finish(std::move(n));
        if (!x) return nullptr;
        continue;
      }
      if (isBracket("[")) {
        Position pos = cur().pos;
        take();
        NodePtr from;
        // A missing lower bound is allowed only when a colon follows, so an index node has a
        // non-null second kid. `a[]` fails inside expression.
        if (!isOp(":")) {
          from = expression(0);
          if (!from) return nullptr;
        }
        NodePtr n;
        if (isOp(":")) {
          take();
          NodePtr to;
          if (!isBracket("]")) {
            to = expression(0);
            if (!to) return nullptr;
          }
          n = node(NodeKind::kSlice, pos);
          // A slice has three kids in fixed places, with null for an omitted bound: `a[:2]` holds
          // a, null and 2.
          n->kids.push_back(std::move(x));
          n->kids.push_back(std::move(from));
          n->kids.push_back(std::move(to));
        } else {
          n = node(NodeKind::kIndex, pos);
          n->kids.push_back(std::move(x));
          n->kids.push_back(std::move(from));
        }
        if (!expect(TokenKind::kBracket, "]")) return nullptr;
        x = finish(std::move(n));
        if (!x) return nullptr;
        continue;
      }
      return x;
    }
  }

  // A reference, so the vector must outlive the parser.
  const std::vector<Token>& toks_;
  size_t i_ = 0;
  int nesting_ = 0;
  int closures_ = 0;
  std::optional<CompileError> error_;
};

}  // namespace

std::expected<NodePtr, CompileError> Parse(const std::vector<Token>& tokens) {
  return Parser(tokens).Run();
}

std::expected<NodePtr, CompileError> ParseSource(std::string_view source) {
  auto tokens = Tokenize(source);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Parse(*tokens);
}

}  // namespace zembrant::expression
