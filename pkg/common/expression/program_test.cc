/*
 * Runs expressions from source text to printed result, so lexer, parser, checker, folder and
 * evaluator are tested together. testShape declares the names and types an expression may use, and
 * TestEnv supplies their values by index, so the two must agree. The value tests compare text that
 * also tells at which stage a failure arose. Further tests cover skipped operands, the memory and
 * step limits, folded trees, the required result kind and use from several threads.
 */
#include "pkg/common/expression/program.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zembrant::expression {
namespace {

// A map of texts held by the test environment.
class TextMap final : public MapView {
 public:
  explicit TextMap(std::map<std::string, std::string, std::less<>> m) : m_(std::move(m)) {}
  size_t Size() const override { return m_.size(); }
  bool Find(std::string_view key, Value& out) const override {
    auto it = m_.find(key);
    // A miss leaves out as it was; the return value alone tells the caller.
    if (it == m_.end()) return false;
    out = Value::StringRef(it->second);
    return true;
  }
  // An absent label reads as an empty text: `Labels.nothing` gives "", while the map literal in
  // `{a: 1}.b` gives nil.
  Value Missing() const override { return Value::StringRef(""); }
  void ForEach(const std::function<bool(std::string_view, const Value&)>& visit) const override {
    for (const auto& [k, v] : m_) {
      // The visitor ends the walk by returning false.
      if (!visit(k, Value::StringRef(v))) return;
    }
  }

 private:
  std::map<std::string, std::string, std::less<>> m_;
};

// Fields: Name string, Count int, Ratio float, Labels map[string]string,
// Tags []string, Loose any; method Pick(bool) string.
struct TestEnv final : Environment {
  std::string name = "web-1";
  int64_t count = 3;
  double ratio = 0.5;
  // "[" is no valid regular expression. As it comes from the environment, `Name matches
  // Labels.pattern` compiles and fails only when run.
  TextMap labels{{{"env", "prod"}, {"tier", "b"}, {"pattern", "["}}};
  Array tags = {Value::StringRef("a"), Value::StringRef("b")};
  // Declared as any but holding a string, so a misuse such as `Loose + 1` gets past the checker
  // and is found by the evaluator.
  Value loose = Value::StringRef("loose");

  Value Field(uint32_t index) const override {
    // The numbers follow the order of the AddField calls in testShape. A new field has to take the
    // same place in both, and any index from 5 up gives Loose.
    switch (index) {
      case 0: return Value::StringRef(name);
      case 1: return Value::Int(count);
      case 2: return Value::Float(ratio);
      case 3: return Value::MapRef(&labels);
      case 4: return Value::ArrayRef(tags);
      default: return loose;
    }
  }
  // The method index is ignored because Pick is the one method declared. AsBool relies on the
  // argument having been checked before the call, as the `Pick(Loose)` row shows.
  base::Result<Value> Call(uint32_t, std::span<const Value> args) const override {
    return Value::StringRef(args[0].AsBool() ? "private" : "public");
  }
};

const Shape& testShape() {
  // Built on first use and then shared by all tests, which only read it.
  static const Shape shape = [] {
    Shape s;
    s.AddField("Name", Type::String());
    s.AddField("Count", Type::Int());
    s.AddField("Ratio", Type::Float());
    s.AddField("Labels", Type::MapOf(Type::String()));
    s.AddField("Tags", Type::ArrayOf(Type::String()));
    s.AddField("Loose", Type::Any());
    s.AddMethod("Pick", {Type::Bool()}, Type::String());
    return s;
  }();
  return shape;
}

// The prefix separates errors found while compiling from those of the run. The default environment
// is a temporary that lives until the call returns, long enough for the value to be turned into
// text here.
std::string run(std::string_view source, const TestEnv& env = TestEnv()) {
  auto program = Compile(source, testShape());
  if (!program) return "compile error: " + program.error().Text();
  auto value = program->Run(env);
  if (!value) return "run error: " + value.error().Text();
  return value->DebugString();
}

// result is the value as DebugString prints it, with strings in quotes, or an error with its stage
// prefix.
struct Case {
  const char* source;
  const char* result;
};

// Int arithmetic wraps at 64 bits. `Count * 3074457345618258603` is 9223372036854775809, which
// wraps to -9223372036854775807. The rows built on Count reach the lowest int at run time, as 3 -
// 9223372036854775807 - 4, so they exercise the evaluator where the literal rows can be folded.
// Division truncates toward zero, so `-7 / 2` is -3 and the remainder takes the sign of the left
// side.
TEST(ProgramTest, ValuesTable) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; converting it would make it equal to
  // 9007199254740992.0, so these rows demand an exact comparison. `0.0 / 0` is NaN and differs
  // from itself. A repeated map key keeps its first value, so `a: 3` has no effect. Slice bounds
  // past the end are cut back and reversed bounds give an empty result, but a negative bound is an
  // error. The len sum is 5 + 2 + 3.
  const Case cases[] = {
      // Arithmetic, with wrap-around instead of traps.
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"7 % -3", "1"},
      {"7 / 2.0", "3.5"},
      {"2 ** 10", "1024"},
      {"2 ** -1", "0.5"},
      {"9223372036854775807 + 1", "-9223372036854775808"},
      {"(-9223372036854775807 - 1) / -1", "-9223372036854775808"},
      {"(-9223372036854775807 - 1) % -1", "0"},
      {"-(-9223372036854775807 - 1)", "-9223372036854775808"},
      {"Count * 3074457345618258603", "-9223372036854775807"},
      {"(Count - 9223372036854775807 - 4) / -1", "-9223372036854775808"},
      {"(Count - 9223372036854775807 - 4) % -1", "0"},
      {"Count + 0.5", "3.5"},
      {"Count / 2", "1"},
      {"-Ratio", "-0.5"},
      {"+Count", "3"},
      {"\"a\" + 'b' + Name", "\"abweb-1\""},
      // Ranges and collections.
      {"1..3", "[1, 2, 3]"},
      {"3..1", "[]"},
      {"Count..5", "[3, 4, 5]"},
      {"[1, 'a', nil, [true]]", "[1, \"a\", nil, [true]]"},
      {"{a: 1, 'b': Name, (Name): 2, a: 3}", "{\"a\": 1, \"b\": \"web-1\", \"web-1\": 2}"},
      {"{a: 1}.a", "1"},
      {"{a: 1}.b", "nil"},
      {"{a: 1}['a']", "1"},
      {"Labels.env", "\"prod\""},
      {"Labels.nothing", "\"\""},
      {"Labels['nothing']", "\"\""},
      {"Tags[1]", "\"b\""},
      {"Name[0:4]", "\"web-\""},
      {"Name[3:]", "\"-1\""},
      {"Name[:100]", "\"web-1\""},
      {"Name[4:2]", "\"\""},
      {"Tags[1:]", "[\"b\"]"},
      {"(1..5)[1:3]", "[2, 3]"},
      {"len(Name) + len(Tags) + len(Labels)", "10"},
      {"map(1..3, {# * 2})", "[2, 4, 6]"},
      {"filter(1..6, {# % 2 == 0})", "[2, 4, 6]"},
      {"count(1..10, {# % 2 == 0})", "5"},
      {"map(Tags, {# + Name})", "[\"aweb-1\", \"bweb-1\"]"},
      {"map([[1, 2], [3]], {map(#, {# * 10})})", "[[10, 20], [30]]"},
      {"map([{a: 1}, {a: 2}], {.a})", "[1, 2]"},
      {"all([], {false}) and none([], {true}) and not any([], {true}) and not one([], {true})", "true"},
      {"count([], {true})", "0"},
      {"one([1, 2, 3], {# == 2})", "true"},
      {"one([1, 2, 2], {# == 2})", "false"},
      // Conditionals evaluate one branch only.
      {"Count > 1 ? 'big' : 1 / (Count - 3)", "\"big\""},
      {"false ?: Count > 1", "true"},
      {"true ? nil : 1", "nil"},
      // Comparisons across int and float, and exactly.
      {"1 == 1.0", "true"},
      {"9007199254740993 == 9007199254740992.0", "false"},
      {"9007199254740993 > 9007199254740992.0", "true"},
      {"2 < 2.5 and 2.5 < 3 and 3 >= 3.0", "true"},
      {"0.0 / 0 == 0.0 / 0", "false"},
      {"'abc' < 'abd' and 'Z' < 'a' and 'a' < 'ab'", "true"},
      {"nil == nil", "true"},
      {"[1, 2] == [1, 2.0]", "true"},
      {"{a: 1} == {a: 1} and {a: 1} != {a: 2}", "true"},
      {"1 == 'a'", "compile error: invalid operation: == (mismatched types int and string) (1:3)\n | 1 == 'a'\n | ..^"},
      {"Loose == 1", "false"},
      // Membership.
      {"'env' in Labels and 'x' not in Labels", "true"},
      {"1.5 in 1..3", "true"},
      {"3.5 in 1..3", "false"},
      {"'a' in 1..3", "false"},
      {"Count in [1, 2, 3]", "true"},
      {"nil in Loose[0:0]", "run error: invalid operation: in (mismatched types nil and string)"},
      // Pattern matching, literal or computed.
      {"Name matches '^web-[0-9]+$'", "true"},
      {"Name matches 'eb'", "true"},
      {"Name matches Labels.tier", "true"},
      {"Name matches Labels.pattern", "run error: missing ]: ["},
      {"Name contains 'b-' and Name startsWith 'web' and Name endsWith '-1'", "true"},
      // Methods of the environment.
      {"Pick(true)", "\"private\""},
      {"Pick(Loose)", "run error: cannot use string as argument (type bool) to call Pick"},
      // Nil-safe access.
      {"Missing?.x", "nil"},
      {"Labels?.env", "\"prod\""},
      {"Loose?.x", "nil"},
      // Values known only at run time are checked at run time.
      {"Loose + 1", "run error: invalid operation: + (mismatched types string and int)"},
      {"Loose or true", "run error: or needs a bool, not string"},
      {"Tags[2]", "run error: index 2 out of range [0, 2)"},
      {"Tags[-1]", "run error: index -1 out of range [0, 2)"},
      {"Tags[Count - 4:]", "run error: negative slice bound -1"},
      {"Count / (Count - 3)", "run error: integer divide by zero"},
      {"Count % (Count - 3)", "run error: integer divide by zero"},
      {"{(Count): 1}", "run error: a map key must be a string, not int"},
      {"Count in {a: 1}", "run error: a map key must be a string, not int"},
  };
  // Each row gets a newly made default environment, so no row can affect another.
  for (const Case& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
}

// Test must agree with Run on bools and turn any other kind into an error of the run.
TEST(ProgramTest, TestGivesOnlyBools) {
  TestEnv env;
  // The counterpart of run for Program::Test. No expected kind is set, so `Name` compiles and is
  // refused only when tested.
  auto test = [&](std::string_view source) -> std::string {
    auto p = Compile(source, testShape());
    if (!p) return "compile error: " + p.error().Text();
    auto b = p->Test(env);
    if (!b) return "run error: " + b.error().Text();
    return *b ? "true" : "false";
  };
  EXPECT_EQ(test("Labels.env == 'prod' and Name startsWith 'web-'"), "true");
  EXPECT_EQ(test("not (Count > 1) or Ratio > 1"), "false");
  // Count is 3, so the branch with Loose is taken, and that holds a string.
  EXPECT_EQ(test("Count > 1 ? Loose : true"), "run error: a condition needs a bool, not string");
  EXPECT_EQ(test("Name"), "run error: a condition needs a bool, not string");
  EXPECT_EQ(test("Count / (Count - 3) > 0"), "run error: integer divide by zero");
}

TEST(ProgramTest, OrAndSkipTheRightSide) {
  // The right sides fail when evaluated.
  EXPECT_EQ(run("true or Count / (Count - 3) == 1"), "true");
  // Evaluating the right side would fail on the pattern "[".
  EXPECT_EQ(run("false and Name matches Labels.pattern"), "false");
  EXPECT_EQ(run("true || Loose"), "true");
  // A false left side does not settle `or`, so the right side runs and its error comes through.
  EXPECT_EQ(run("false or Count / (Count - 3) == 1"), "run error: integer divide by zero");
  // For 1 the `or` skips Tags[5]; for 2 it would read past the two tags and fail. The result is
  // true only because any stops at the first match.
  EXPECT_EQ(run("any([1, 2], {# == 1 or Tags[5] == ''})"), "true");
  // The mirror case: 1 makes the body false, and all stops before 2 could reach Tags[5].
  EXPECT_EQ(run("all([1, 2], {# == 2 and Tags[5] == ''})"), "false");
}

// The budget counts elements built during a whole run, not per collection.
TEST(ProgramTest, MemoryBudget) {
  EXPECT_EQ(run("len(Count..2000000)"), "run error: memory budget exceeded");
  // 3 to 999999 is 999997 elements, just under the budget.
  EXPECT_EQ(run("len(Count..999999)"), "999997");
  // Constant ranges cost nothing; what filter and map build does.
  EXPECT_EQ(run("len(1..1000000)"), "1000000");
  EXPECT_EQ(run("len(map(1..999999, {#}))"), "999999");
  // Either map alone would fit; the 1200000 elements of both together do not.
  EXPECT_EQ(run("len(map(1..600000, {#})) + len(map(1..600000, {#}))"), "run error: memory budget exceeded");
  // 500000 kept elements plus the 599998 of the range also pass the limit, so filter and range
  // results draw on one budget.
  EXPECT_EQ(run("len(filter(1..500000, {true})) + len(Count..600000)"), "run error: memory budget exceeded");
  // A range too long to fold is built at run time and counted.
  EXPECT_EQ(run("len(1..2000000) > 0"), "run error: memory budget exceeded");
  // The length is 2^64 - 1, which does not fit a signed 64-bit count. A wrapped length would look
  // small and slip past the budget.
  EXPECT_EQ(run("len(-9223372036854775807..9223372036854775807)"), "run error: memory budget exceeded");
  // Membership in a literal range is a bounds test and builds nothing.
  EXPECT_EQ(run("Count in 1..2000000000"), "true");
}

// These loops build little or nothing, so the memory budget would not stop them; the step limit
// has to.
TEST(ProgramTest, NestedLoopsEndWithAnError) {
  // The inner closure would run 100000 times 100000, or ten billion times.
  EXPECT_EQ(run("count(1..100000, {count(1..100000, {true}) > 0})"), "run error: evaluation step limit exceeded");
  // Here the inner work is a membership test with no closure of its own. The slice keeps the range
  // from being a literal one, so it is no plain bounds test, and the search must count as steps
  // too.
  EXPECT_EQ(run("count(1..100000, {# in (1..100000)[0:]})"), "run error: evaluation step limit exceeded");
}

TEST(ProgramTest, FoldingTable) {
  // Shows the tree after folding, or the compile error when folding itself fails.
  auto dump = [](std::string_view source) {
    auto p = Compile(source, testShape());
    return p ? p->DumpTree() : p.error().Text();
  };
  // 2 * 3 is 6 and 4 / 2 % 3 is 2, so 1 + 6 - 2 gives 5.
  EXPECT_EQ(dump("1 + 2 * 3 - 4 / 2 % 3"), "5");
  EXPECT_EQ(dump("'a' + 'b' + Name"), "(+ \"ab\" Name)");
  // `+` groups to the left, so "a" is added to Name first and the two constants never meet in one
  // node.
  EXPECT_EQ(dump("Name + 'a' + 'b'"), "(+ (+ Name \"a\") \"b\")");
  // A power is a float even when both sides are ints.
  EXPECT_EQ(dump("2 ** 3"), "8f");
  EXPECT_EQ(dump("-(1 + 2)"), "-3");
  // A constant array collapses when its elements have one type; the mixed one below stays an array
  // node.
  EXPECT_EQ(dump("[1, 2 + 3]"), "const[1, 5]");
  EXPECT_EQ(dump("['a', 'b' + 'c']"), "const[\"a\", \"bc\"]");
  EXPECT_EQ(dump("[1, 'a']"), "(array 1 \"a\")");
  // An int tested against a literal range becomes two comparisons. Name is a string, so further
  // down the same test keeps `in` and the list.
  EXPECT_EQ(dump("Count in 1..3"), "(between Count 1 3)");
  EXPECT_EQ(dump("Count not in 1..(1 + 2)"), "(between-not Count 1 3)");
  EXPECT_EQ(dump("Name in 1..3"), "(in Name const[1, 2, 3])");
  EXPECT_EQ(dump("1..3"), "const[1, 2, 3]");
  EXPECT_EQ(dump("1..2000000"), "(.. 1 2000000)");
  // Constant ranges share one limit, so compiling stays small.
  EXPECT_EQ(dump("[1..600000, 1..600000, 1..3]"), "(array const[...600000] (.. 1 600000) const[1, 2, 3])");
  EXPECT_EQ(dump("1.5 + 1"), "(+ 1.5f 1)");
  // Dividing by a constant zero fails at compile time, at the position of the operator.
  EXPECT_EQ(dump("1 / 0"), "integer divide by zero (1:3)\n | 1 / 0\n | ..^");
  EXPECT_EQ(dump("Count + (5 % (2 - 2))"), "integer divide by zero (1:12)\n | Count + (5 % (2 - 2))\n | ...........^");
}

// With an expected kind set, a wrong kind gives a message without position or snippet.
TEST(ProgramTest, ResultKindIsTestedFirst) {
  auto compile = [](std::string_view source) {
    auto p = Compile(source, testShape(), CompileOptions{.expect = TypeKind::kBool});
    return p ? std::string("ok") : p.error().Text();
  };
  EXPECT_EQ(compile("Name"), "expected bool, but got string");
  EXPECT_EQ(compile("Tags"), "expected bool, but got []string");
  EXPECT_EQ(compile("Labels"), "expected bool, but got map[string]string");
  EXPECT_EQ(compile("1.5"), "expected bool, but got float");
  // A method named without a call has a function type of its own.
  EXPECT_EQ(compile("Pick"), "expected bool, but got func(bool) string");
  EXPECT_EQ(compile("nil"), "expected bool, but got nil");
  EXPECT_EQ(compile("true ? nil : nil"), "expected bool, but got nil");
  EXPECT_EQ(compile("Missing?.x"), "expected bool, but got nil");
  EXPECT_EQ(compile("Loose"), "expected bool, but got any");
  // The mismatch of string and int is a check error that leaves the type any, so the kind message
  // is reported in its place.
  EXPECT_EQ(compile("Name == 1"), "expected bool, but got any");
  // The kind is bool and passes, so the error found later by folding is the one reported.
  EXPECT_EQ(compile("1 / 0 == 1"), "integer divide by zero (1:3)\n | 1 / 0 == 1\n | ..^");
  // A nil in one branch does not change the bool type of the whole.
  EXPECT_EQ(compile("true ? true : nil"), "ok");
  EXPECT_EQ(compile("Labels.env == 'prod'"), "ok");
}

// One compiled program, with its pattern and folded range, is shared by four threads that each
// have their own environment.
TEST(ProgramTest, OneProgramRunsOnManyThreads) {
  auto program = Compile("Name matches '^web-[0-9]+$' and Labels.env == 'prod' and Count in 1..5", testShape());
  ASSERT_TRUE(program.has_value());
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later. Each thread writes just its own element,
  // so no lock is needed.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      TestEnv env;
      // Threads 1 and 3 get "web-1" and "web-3", which match the pattern; 0 and 2 get "db", which
      // does not. The other two conditions hold for all four.
      env.name = t % 2 ? "web-" + std::to_string(t) : "db";
      for (int i = 0; i < 1000; ++i) {
        auto v = program->Run(env);
        // A failed run or a result that is no bool counts as a miss, so it would show as a total
        // below 1000 for an odd thread.
        if (v && v->kind() == Kind::kBool && v->AsBool()) ++hits[t];
      }
    });
  }
  // All threads must have ended before hits is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits, (std::vector<int>{0, 1000, 0, 1000}));
}

}  // namespace
}  // namespace zembrant::expression
