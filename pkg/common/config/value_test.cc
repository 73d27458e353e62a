/*
 * Checks how single values read as text and as booleans, without parsing a file. Most tests run a
 * table or list of inputs through one function and stream the input into the failure message, so a
 * failing row can be told from the others.
 */
#include "pkg/common/config/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zembrant::config {
namespace {

TEST(FormatFloatTest, ShortestPlainDecimal) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {2.0, "2"},
      {-0.25, "-0.25"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text lets the NaN row work like the rest, as NaN is not equal to itself.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;
  // The extremes still print whole.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::max()).size(), 309u);
  // The smallest subnormal is checked by reading its text back, which shows that no digit needed
  // for the round trip was cut off.
  EXPECT_EQ(std::strtod(FormatFloat(std::numeric_limits<double>::denorm_min()).c_str(), nullptr),
            std::numeric_limits<double>::denorm_min());
}

TEST(TextToBoolTest, OnlyTheBooleanSpellingsOfTrue) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(TextToBool(t)) << t;
  // These include words some formats treat as true, mixed case and a leading space: the match is
  // exact, with no trimming or case folding.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "on", "tRUE", " true",
                        "2", "y"}) {
    EXPECT_FALSE(TextToBool(f)) << f;
  }
}

// Files at the size limit hold millions of values.
static_assert(sizeof(Value) <= 48);

TEST(ValueTest, ReadAsText) {
  EXPECT_EQ(Value::MakeText(Format::kTOML, "x y").ToText(), "x y");
  EXPECT_EQ(Value::MakeBool(Format::kJSON, true).ToText(), "true");
  EXPECT_EQ(Value::MakeBool(Format::kJSON, false).ToText(), "false");
  EXPECT_EQ(Value::MakeInteger(Format::kYAML, -42).ToText(), "-42");
  // The lowest int64_t has no positive counterpart, so printing it by negating first would
  // overflow.
  EXPECT_EQ(Value::MakeInteger(Format::kYAML, std::numeric_limits<int64_t>::min()).ToText(),
            "-9223372036854775808");
  EXPECT_EQ(Value::MakeFloat(Format::kHCL, 2.5).ToText(), "2.5");
  Value table = Value::MakeTable(Format::kTOML);
  // The containers get an element so that the empty text is shown to come from their kind, not
  // from a lack of content.
  table.table().emplace("a", Value::MakeText(Format::kTOML, "b"));
  EXPECT_EQ(table.ToText(), "");
  Value list = Value::MakeList(Format::kTOML);
  list.list().push_back(Value::MakeText(Format::kTOML, "b"));
  EXPECT_EQ(list.ToText(), "");
}

TEST(ValueTest, NonZeroIntegersAreTrueOnlyInYAMLAndHCL) {
  struct Case {
    Format format;
    // The expected result for 1 and also for -7, since the sign does not matter.
    bool one;
  } cases[] = {
      {Format::kTOML, false}, {Format::kJSON, false},       {Format::kYAML, true},
      {Format::kHCL, true},   {Format::kProperties, false}, {Format::kINI, false},
      {Format::kDotenv, false},
  };
  for (const auto& c : cases) {
    // The cast makes the format printable, because a scoped enum has no stream output of its own.
    EXPECT_EQ(Value::MakeInteger(c.format, 1).ToBool(), c.one) << static_cast<int>(c.format);
    EXPECT_EQ(Value::MakeInteger(c.format, -7).ToBool(), c.one) << static_cast<int>(c.format);
    // From here on the expectation is the same for every format: zero is false even in YAML and
    // HCL, and a float is false even when it is 1.0.
    EXPECT_FALSE(Value::MakeInteger(c.format, 0).ToBool());
    EXPECT_FALSE(Value::MakeFloat(c.format, 1.0).ToBool());
    EXPECT_TRUE(Value::MakeText(c.format, "T").ToBool());
    EXPECT_FALSE(Value::MakeText(c.format, "yes").ToBool());
    EXPECT_TRUE(Value::MakeBool(c.format, true).ToBool());
    EXPECT_FALSE(Value::MakeTable(c.format).ToBool());
    EXPECT_FALSE(Value::MakeList(c.format).ToBool());
  }
}

}  // namespace
}  // namespace zembrant::config
