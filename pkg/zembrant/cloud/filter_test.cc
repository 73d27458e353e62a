#include "pkg/zembrant/cloud/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/common/log/log.h"
#include "tests/support/log_capture.h"

namespace zembrant::cloud {
namespace {

// The rows differ where the selection table depends on it: db-1 has no public address, a name of
// four characters and a pattern label that is no valid regular expression; web-x has no labels;
// cache-1 is the one instance whose env is "b". Changing a name or a label therefore changes
// expected results there.
std::vector<Instance> fleet() {
  return {
      {"34.1.1.1", "10.0.0.1", "web-1", {{"env", "prod"}, {"tier", "a"}}},
      {"34.1.1.2", "10.0.0.2", "web-2", {{"env", "staging"}, {"tier", "b"}}},
      {"", "192.168.0.3", "db-1", {{"env", "prod"}, {"tier", "c"}, {"pattern", "["}}},
      {"34.1.1.4", "10.0.0.4", "web-x", {}},
      {"34.1.1.5", "172.16.0.5", "cache-1", {{"env", "b"}, {"tier", "b"}, {"pattern", "^cache"}}},
  };
}

// The names of the kept instances, comma-separated, or the error text.
std::string kept(std::string_view target, std::vector<Instance> instances = fleet()) {
  // A selection of nothing and an error stay distinct: the first gives "", the second a text that
  // starts with "error: ".
  auto result = filter(std::move(instances), target);
  if (!result) return "error: " + result.error().Text();
  std::string names;
  for (const Instance& i : *result) names += (names.empty() ? "" : ",") + i.Name;
  return names;
}

struct Case {
  const char* target;
  // The names expected from kept; in CompileErrorTable the error text, without the "error: " that
  // the loop there puts in front.
  const char* kept;
};

// Expected where a target is true for the whole fleet, which is how rows on plain arithmetic show
// their result.
constexpr const char* kAll = "web-1,web-2,db-1,web-x,cache-1";

// In len(Labels) / (len(Name) - 4) the divisor is 0 for db-1 alone. With Name == "db-1" on the
// left of or, the left side decides for db-1, the division is skipped and all five instances are
// kept. With Name != "db-1" there, the division does run for db-1, fails and leaves it out, while
// the other four are decided by the left side.
TEST(FilterTest, SelectionTable) {
  // Several rows hold under one grouping only. 2 ** 3 ** 2 is 2 ** 9 = 512, not 8 ** 2 = 64; 10 -
  // 4 - 3 is 6 - 3 = 3, not 10 - 1 = 9; -2 ** 2 is 4 because the minus binds first. The chained
  // conditional groups to the right and gives false, hence its empty result. len(Name) - len(Name)
  // is 0 but reads the instance, so the overflow after it is met at run time.
  const Case cases[] = {
      {"true", kAll},
      {"false", ""},
      {R"(Labels["env"] == "prod")", "web-1,db-1"},
      {R"(Labels.env == "prod")", "web-1,db-1"},
      {R"(Labels?.env == "prod")", "web-1,db-1"},
      {R"(Name matches "^web-[0-9]+$")", "web-1,web-2"},
      {R"(GetAddress(true) startsWith "10.")", "web-1,web-2,web-x"},
      {R"(GetAddress(false) == "")", "db-1"},
      {R"(PublicAddress == GetAddress(false) and PrivateAddress == GetAddress(true))", kAll},
      {R"(Labels["missing"] == "")", kAll},
      {R"("env" in Labels)", "web-1,web-2,db-1,cache-1"},
      {R"("env" not in Labels)", "web-x"},
      {"len(Labels) > 0", "web-1,web-2,db-1,cache-1"},
      {R"(Name[0:4] == "web-")", "web-1,web-2,web-x"},
      {"7 / 2 == 3 and 7 / 2.0 == 3.5 and 2 ** 10 == 1024", kAll},
      {R"(Name in ["web-1", "web-2"])", "web-1,web-2"},
      {R"(Name not in ["web-1", "db-1"])", "web-2,web-x,cache-1"},
      {R"(Labels["tier"] in ["a", "b"] or Name startsWith "db-")", "web-1,web-2,db-1,cache-1"},
      {R"(any(["a", "b"], {# == Labels["env"]}))", "cache-1"},
      {R"(any(["a", "b"], {# == Labels["tier"]}))", "web-1,web-2,cache-1"},
      {"count(1..10, {# % 2 == 0}) == 5", kAll},
      {R"(not (Name == "web-1"))", "web-2,db-1,web-x,cache-1"},
      {R"(Name != "web-1")", "web-2,db-1,web-x,cache-1"},
      {R"(Labels.env == "prod" ? Name endsWith "1" : false)", "web-1,db-1"},
      {"Labels.env == \"prod\"\n  and Name endsWith \"1\"", "web-1,db-1"},
      {R"(Labels["ünï"] == "" and Name contains "-")", kAll},
      // Precedence and associativity.
      {R"(Name == "db-1" or Name == "web-2" and Labels.env == "staging")", "web-2,db-1"},
      {R"((Name == "db-1" or Name == "web-2") and Labels.env == "prod")", "db-1"},
      {"1 + 2 * 3 == 7 and 10 - 4 - 3 == 3 and 2 ** 3 ** 2 == 512 and -2 ** 2 == 4", kAll},
      {"100 / 10 / 5 == 2 and 7 % 4 % 2 == 1", kAll},
      {R"(true ? false : true ? true : true)", ""},
      {R"(false or true ? Name == "web-1" : true)", "web-1"},
      // Integer wrap-around, folded or at run time, never a trap.
      {"9223372036854775807 + 1 < 0", kAll},
      {"len(Name) + 9223372036854775807 < 0", kAll},
      {"(len(Name) - len(Name) - 9223372036854775807 - 1) / -1 == -9223372036854775807 - 1", kAll},
      {"(len(Name) - len(Name) - 9223372036854775807 - 1) % -1 == 0", kAll},
      // Integers and floats compare by value.
      {"len(Name) == 5.0", "web-1,web-2,web-x"},
      {"len(Name) < 4.5", "db-1"},
      {"1.5 in 1..3 and 3.5 not in 1..3", kAll},
      {"len(Name) in 4..5", "web-1,web-2,db-1,web-x"},
      // A failed run leaves the instance out; the others still count.
      {R"(Name matches Labels["pattern"])", "web-1,web-2,web-x,cache-1"},
      {R"(Name == "db-1" ? nil : true)", "web-1,web-2,web-x,cache-1"},
      {"len(1..2000000) > 0", ""},
      {"len(map(1..600000, {#})) + len(map(1..600000, {#})) > 0", ""},
      // The right side of or/and is not evaluated once the left decides.
      {R"(Name startsWith "web" or Name matches Labels["pattern"])", "web-1,web-2,web-x,cache-1"},
      {R"(Name == "db-1" and Name matches Labels["pattern"])", ""},
      {R"(Name != "db-1" and len(Labels) / (len(Name) - 4) >= 0)", "web-1,web-2,web-x,cache-1"},
      {R"(Name == "db-1" or len(Labels) / (len(Name) - 4) >= 0)", kAll},
      {R"(Name == "db-1" || len(Labels) / (len(Name) - 4) >= 0)", kAll},
      {R"(Name != "db-1" || len(Labels) / (len(Name) - 4) >= 0)", "web-1,web-2,web-x,cache-1"},
      {"len(Name) % 0 == 1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.target), c.kept) << c.target;
}

// An error with a position gives (line:column), then the source line, mostly with a caret under
// the column. "Name ==" is seven characters long, so the missing operand is reported at 1:8, with
// seven dots before the caret. Columns count characters, not bytes: in Labels["ü"] == Nme the
// unknown name is at 16, although ü takes two bytes in UTF-8. A tab shows as one space in the
// quoted line.
TEST(FilterTest, CompileErrorTable) {
  // The type of the whole expression can hide an error inside it. Name == 1 alone is reported as
  // any instead of bool; with "or true" after it the whole is a bool, and the mismatch comes out
  // with its position. Rows that come in such pairs pin both messages.
  const Case cases[] = {
      {R"(name == "web")", "unknown name name (1:1)\n | name == \"web\"\n | ^"},
      {"Name", "expected bool, but got string"},
      {"Name ==", "unexpected token EOF (1:8)\n | Name ==\n | .......^"},
      {R"(Name = "web")", "unexpected token Operator(\"=\") (1:6)\n | Name = \"web\"\n | .....^"},
      {"Name == 1", "expected bool, but got any"},
      {"Name == 1 or true", "invalid operation: == (mismatched types string and int) (1:6)\n | Name == 1 or true\n | .....^"},
      {R"(not Name == "x")", "invalid operation: not (mismatched type string) (1:1)\n | not Name == \"x\"\n | ^"},
      {R"(Name[0] == "w")", "invalid operation: type string does not support indexing (1:5)\n | Name[0] == \"w\"\n | ....^"},
      {"1 / 0 == 1", "integer divide by zero (1:3)\n | 1 / 0 == 1\n | ..^"},
      {R"(GetAddress("x") == "")",
       "cannot use string as argument (type bool) to call GetAddress  (1:12)\n | GetAddress(\"x\") == \"\"\n | ...........^"},
      {R"(GetAddress() == "")", "not enough arguments to call GetAddress (1:1)\n | GetAddress() == \"\"\n | ^"},
      {R"(GetAddress(true, false) == "")", "too many arguments to call GetAddress (1:1)\n | GetAddress(true, false) == \"\"\n | ^"},
      {R"(Fetch(1) == "")", "unknown func Fetch (1:1)\n | Fetch(1) == \"\"\n | ^"},
      {R"(Name(1) == "")", "unknown func Name (1:1)\n | Name(1) == \"\"\n | ^"},
      {"GetAddress", "expected bool, but got func(bool) string"},
      {"Labels", "expected bool, but got map[string]string"},
      {"Name ?: false", "expected bool, but got any"},
      {"not (Name ?: false)", "non-bool expression (type string) used as condition (1:6)\n | not (Name ?: false)\n | .....^"},
      {"Unknown", "expected bool, but got any"},
      // The type of nil as a whole is rejected.
      {"nil", "expected bool, but got nil"},
      {"true ? nil : nil", "expected bool, but got nil"},
      {"Missing?.field", "expected bool, but got nil"},
      {R"(Labels["env"] + 1 == 2)", "invalid operation: + (mismatched types string and int) (1:15)\n | Labels[\"env\"] + 1 == 2\n | ..............^"},
      {R"(Labels.env.x == "")", "type string has no field x (1:12)\n | Labels.env.x == \"\"\n | ...........^"},
      {R"(Name.startsWith("w"))", "expected bool, but got any"},
      {R"(Name.startsWith("w") or true)", "type string has no method startsWith (1:6)\n | Name.startsWith(\"w\") or true\n | .....^"},
      {"len(1) > 0", "invalid argument for len (type int) (1:1)\n | len(1) > 0\n | ^"},
      {"any(Name, {true})", "expected bool, but got any"},
      {"any(Labels, {true}) or true", "builtin any takes only array (got map[string]string) (1:1)\n | any(Labels, {true}) or true\n | ^"},
      {"all(1..3, {#})", "expected bool, but got any"},
      {"all(1..3, {#}) or true", "closure should return boolean (got int) (1:11)\n | all(1..3, {#}) or true\n | ..........^"},
      {R"(Labels[true] == "")", "invalid operation: cannot use bool as index to map[string]string (1:8)\n | Labels[true] == \"\"\n | .......^"},
      {R"(Name[true:] == "")", "invalid operation: non-integer slice index bool (1:6)\n | Name[true:] == \"\"\n | .....^"},
      {"(1)[0:1] == 1", "invalid operation: cannot slice int (1:4)\n | (1)[0:1] == 1\n | ...^"},
      {"Name matches 1 or true", "invalid operation: matches (mismatched types string and int) (1:6)\n | Name matches 1 or true\n | .....^"},
      {R"(Name matches "[")", "missing ]: [ (1:14)\n | Name matches \"[\"\n | .............^"},
      {"Name not\tin [\"a\"]", "unexpected token Operator(\"not\") (1:6)\n | Name not in [\"a\"]\n | .....^"},
      {"Name == 0b101", "invalid integer literal: parsing \"0b101\": invalid syntax (1:9)\n | Name == 0b101\n | ........^"},
      {R"(Name == "it\'s")", "invalid char escape (1:12)\n | Name == \"it\\'s\"\n | ...........^"},
      {R"(all(Labels, # > 1))", "unexpected token Operator(\"#\") (1:13)\n | all(Labels, # > 1)\n | ............^"},
      {"# == 1", "cannot use pointer accessor outside closure (1:1)\n | # == 1\n | ^"},
      {"Labels.env == \"prod\" and\n\tNmae == \"x\"", "unknown name Nmae (2:2)\n |  Nmae == \"x\"\n | .^"},
      {R"(Labels["ü"] == Nme)", "unknown name Nme (1:16)\n | Labels[\"ü\"] == Nme"},
      {R"(Nämé == "")", "unknown name Nämé (1:1)\n | Nämé == \"\"\n | ^"},
      {" ", "unexpected token EOF (1:2)\n |  \n | .^"},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.target), std::string("error: ") + c.kept) << c.target;
}

// A failed evaluation leaves its instance out, is counted, and gives the
// cause of an empty selection when it failed everywhere.
TEST(FilterTest, FailedEvaluationsAreCountedAndExplainAnEmptySelection) {
  struct Case {
    const char* target;
    size_t failed;
    const char* no_instances;  // NoInstancesFound's text
  } cases[] = {
      {"[1,2][5] == 1 or true", 5, "no instances found (the target failed on every instance: index 5 out of range [0, 2))"},
      {"false", 0, "no instances found"},
      // db-1's pattern "[" does not compile: one failure, other instances
      // evaluated, so no cause is given.
      {"Name matches Labels.pattern", 1, "no instances found"},
      {"Name startsWith \"web\"", 0, "no instances found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TargetFailures failures;
    auto result = filter(fleet(), c.target, {}, &failures);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(failures.evaluated, 5u);
    EXPECT_EQ(failures.failed, c.failed);
    EXPECT_EQ(NoInstancesFound(failures), c.no_instances);
  }
  EXPECT_EQ(NoInstancesFound({}), "no instances found");
}

TEST(FilterTest, OnlyTheFirstFewFailuresAreLoggedAtDebug) {
  std::vector<log::Record> records;
  log::Default().SetHandler(std::make_unique<testsupport::RecordCapture>(records));
  log::Default().SetLevel(log::Level::kDebug);
  std::vector<Instance> many;
  for (int i = 0; i < 20; ++i) many.push_back({"", "", "host-" + std::to_string(i), {}});
  TargetFailures failures;
  auto result = filter(many, "[1,2][5] == 1", {}, &failures);
  log::Default().SetHandler(log::NewFallbackHandler());
  log::Default().SetLevel(log::Level::kInfo);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(failures.failed, 20u);
  ASSERT_EQ(records.size(), kLoggedTargetFailures + 1);
  for (size_t i = 0; i < kLoggedTargetFailures; ++i) {
    EXPECT_EQ(records[i].level, log::Level::kDebug);
    EXPECT_EQ(records[i].message, "The target failed on an instance");
    EXPECT_EQ(records[i].fields.at("host").text(), "host-" + std::to_string(i));
    EXPECT_EQ(records[i].fields.at("reason").text(), failures.first_reason);
  }
  EXPECT_EQ(records.back().message, "The target failed on more instances");
  EXPECT_EQ(records.back().fields.at("failed").text(), "20");
  // At info nothing is logged.
  records.clear();
  log::Default().SetHandler(std::make_unique<testsupport::RecordCapture>(records));
  ASSERT_TRUE(filter(many, "[1,2][5] == 1").has_value());
  log::Default().SetHandler(log::NewFallbackHandler());
  EXPECT_TRUE(records.empty());
}

TEST(FilterTest, EmptyTargetReturnsTheListUntouched) {
  std::vector<Instance> list = fleet();
  auto result = filter(list, "");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, list);
  // An empty list with a target that compiles gives an empty list.
  EXPECT_EQ(kept("true", {}), "");
  // A bad target fails even when there is nothing to filter.
  EXPECT_EQ(kept("Name", {}), "error: expected bool, but got string");
}

TEST(FilterTest, KeepsOrderAndNeverDuplicates) {
  std::vector<Instance> list = fleet();
  // list[0] now stands at 0 and at 5. With web-2 at 1 and web-x at 3 the target keeps four of the
  // six, and the repeated instance comes out twice, as it went in.
  list.push_back(list[0]);
  auto result = filter(list, R"(Name startsWith "web")");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0], list[0]);
  EXPECT_EQ((*result)[1], list[1]);
  EXPECT_EQ((*result)[2], list[3]);
  EXPECT_EQ((*result)[3], list[5]);
}

// The targets nest 100000 levels by parentheses, by a unary operator and by a chain of "and",
// which looks flat but grows one level per operator. All three must end in an error, where
// unbounded recursion could exhaust the stack.
TEST(FilterTest, DeepNestingIsACompileError) {
  for (const std::string& target : {std::string(100000, '(') + "true" + std::string(100000, ')'),
                                    std::string(100000, '!') + "true", [] {
                                      std::string s = "true";
                                      for (int i = 0; i < 100000; ++i) s += " and true";
                                      return s;
                                    }()}) {
    auto result = filter(fleet(), target);
    ASSERT_FALSE(result.has_value());
    // Just the start is compared, which leaves the reported column open. The printed text is cut
    // because it may quote a very long source line.
    EXPECT_TRUE(result.error().Text().starts_with("expression is nested too deeply (more than 1000 levels) (1:"))
        << result.error().Text().substr(0, 100);
  }
}

TEST(FilterTest, CatastrophicPatternsRunInLinearTime) {
  // The "!" after 5000 a's denies ^(a+)+$ its match. The pattern in the label can match the empty
  // end of the name, so it selects all fifty.
  std::vector<Instance> list(50, Instance{"", "", std::string(5000, 'a') + "!", {{"p", "(a*)*$"}}});
  // Backtracking engines take exponential time on these; RE2 does not.
  EXPECT_EQ(kept(R"(Name matches "^(a+)+$")", list), "");
  // The expected length is 50 names of 5000 a's, 49 commas between them and one "!" for each of
  // the 50: 250099 characters.
  EXPECT_EQ(kept(R"(Name matches Labels.p)", list).size(), 50u * 5000 + 49 + 50);
}

}  // namespace
}  // namespace zembrant::cloud
