#include "pkg/common/expression/operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "pkg/common/base/text.h"
#include "pkg/common/expression/program.h"

namespace zembrant::expression {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Two fields, A and B, holding the operands of one case.
struct Operands final : Environment {
  Value a, b;
  Value Field(uint32_t index) const override { return index == 0 ? a : b; }
  base::Result<Value> Call(uint32_t, std::span<const Value>) const override { return Value(); }
};

TypeRef typeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return Type::Int();
    case Kind::kFloat: return Type::Float();
    case Kind::kString: return Type::String();
    default: return Type::Bool();
  }
}

// Source text for a value made only of literals.
std::string literal(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      if (v.AsInt() == kMin) return "(-9223372036854775807 - 1)";
      return v.AsInt() < 0 ? fmt::format("(-{})", -v.AsInt()) : std::to_string(v.AsInt());
    case Kind::kFloat: {
      std::string s = fmt::format("{}", std::abs(v.AsFloat()));
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return v.AsFloat() < 0 ? "(-" + s + ")" : s;
    }
    case Kind::kString: return base::Quote(v.AsString());
    default: return v.AsBool() ? "true" : "false";
  }
}

std::string kindName(Kind k) {
  switch (k) {
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kArray: return "array";
    default: return "other";
  }
}

// The value with its kind, or the error without its position and snippet,
// so that compile-time and run-time outcomes compare as equals.
std::string outcome(const base::Result<Program>& program, const Environment& env) {
  if (!program) {
    std::string text = program.error().Text();
    text = text.substr(0, text.find('\n'));
    return "error: " + text.substr(0, text.rfind(" ("));
  }
  auto value = program->Run(env);
  if (!value) return "error: " + value.error().Text();
  return kindName(value->kind()) + " " + value->DebugString();
}

struct OperatorCase {
  const char* op;
  Value left;  // nil for a unary operator
  Value right;
  const char* want;
  bool folds;  // the folder computes it (or fails the compile)
};

// Each operation is computed three ways: on literals with folding, on the
// same literals without folding, and on fields of the environment during a
// run. All three must give the expected outcome.
TEST(OperationsTest, FoldingAndRunsAgree) {
  const OperatorCase cases[] = {
      // Integers wrap around instead of trapping.
      {"+", Value::Int(kMax), Value::Int(1), "int -9223372036854775808", true},
      {"-", Value::Int(kMin), Value::Int(1), "int 9223372036854775807", true},
      {"*", Value::Int(kMax), Value::Int(2), "int -2", true},
      {"*", Value::Int(3074457345618258603), Value::Int(3), "int -9223372036854775807", true},
      {"*", Value::Int(kMin), Value::Int(-1), "int -9223372036854775808", true},
      {"-", Value(), Value::Int(kMin), "int -9223372036854775808", true},
      {"-", Value(), Value::Int(5), "int -5", true},
      {"+", Value(), Value::Int(-5), "int -5", true},
      // Division truncates toward zero; the remainder takes the dividend's sign.
      {"/", Value::Int(kMin), Value::Int(-1), "int -9223372036854775808", true},
      {"%", Value::Int(kMin), Value::Int(-1), "int 0", true},
      {"/", Value::Int(7), Value::Int(-1), "int -7", true},
      {"%", Value::Int(7), Value::Int(-1), "int 0", true},
      {"/", Value::Int(kMin), Value::Int(2), "int -4611686018427387904", true},
      {"/", Value::Int(-7), Value::Int(2), "int -3", true},
      {"%", Value::Int(-7), Value::Int(3), "int -1", true},
      {"%", Value::Int(7), Value::Int(-3), "int 1", true},
      {"/", Value::Int(7), Value::Int(0), "error: integer divide by zero", true},
      {"%", Value::Int(kMin), Value::Int(0), "error: integer divide by zero", true},
      // A float on either side makes the operation a float one.
      {"+", Value::Int(1), Value::Float(0.5), "float 1.5", false},
      {"-", Value::Int(kMin), Value::Float(0.5), "float -9.223372036854776e+18", false},
      {"*", Value::Float(0.5), Value::Int(3), "float 1.5", false},
      {"/", Value::Int(7), Value::Float(2), "float 3.5", false},
      {"/", Value::Float(7), Value::Int(2), "float 3.5", false},
      {"/", Value::Int(1), Value::Float(0), "float inf", false},
      {"/", Value::Float(-1), Value::Int(0), "float -inf", false},
      {"-", Value(), Value::Float(2.5), "float -2.5", false},
      // `**` always gives a float.
      {"**", Value::Int(2), Value::Int(10), "float 1024", true},
      {"**", Value::Int(2), Value::Int(-1), "float 0.5", true},
      {"**", Value::Int(0), Value::Int(-1), "float inf", true},
      {"**", Value::Int(-8), Value::Int(3), "float -512", true},
      {"**", Value::Int(2), Value::Int(63), "float 9.223372036854776e+18", true},
      {"**", Value::Int(2), Value::Float(0.5), "float 1.4142135623730951", false},
      {"**", Value::Float(2.5), Value::Int(2), "float 6.25", false},
      // Texts join; ranges hold both bounds.
      {"+", Value::String("a"), Value::String("b"), "string \"ab\"", true},
      {"..", Value::Int(1), Value::Int(3), "array [1, 2, 3]", true},
      {"..", Value::Int(3), Value::Int(1), "array []", true},
      // Comparisons of integers and floats are exact.
      {"<", Value::Int(9007199254740993), Value::Float(9007199254740992.0), "bool false", false},
      {">", Value::Int(9007199254740993), Value::Float(9007199254740992.0), "bool true", false},
      {"<", Value::Int(kMax), Value::Float(9223372036854775808.0), "bool true", false},
      {">=", Value::Float(-9223372036854775808.0), Value::Int(kMin), "bool true", false},
      {"==", Value::Int(1), Value::Float(1), "bool true", false},
      {"<", Value::String("Z"), Value::String("a"), "bool true", false},
      {">=", Value::String("ab"), Value::String("b"), "bool false", false},
  };
  CompileOptions unfolded;
  unfolded.fold = false;
  for (const OperatorCase& c : cases) {
    bool unary = c.left.IsNil();
    std::string constants = unary ? c.op + literal(c.right) : literal(c.left) + " " + c.op + " " + literal(c.right);
    Shape shape;
    if (!unary) shape.AddField("A", typeOf(c.left));
    shape.AddField("B", typeOf(c.right));
    Operands fields;
    fields.a = unary ? c.right : c.left;
    fields.b = c.right;
    std::string variables = unary ? std::string(c.op) + "B" : std::string("A ") + c.op + " B";
    SCOPED_TRACE(constants);

    auto folded = Compile(constants, shape);
    EXPECT_EQ(outcome(folded, fields), c.want);
    EXPECT_EQ(outcome(Compile(constants, shape, unfolded), fields), c.want);
    EXPECT_EQ(outcome(Compile(variables, shape), fields), c.want);
    // Folded away means the tree is a single literal or constant.
    bool computed = !folded || folded->DumpTree().front() != '(';
    EXPECT_EQ(computed, c.folds) << (folded ? folded->DumpTree() : folded.error().Text());
  }
}

}  // namespace
}  // namespace zembrant::expression
