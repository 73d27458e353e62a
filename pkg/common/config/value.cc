/*
 * Builds the nodes of the configuration tree and turns them into text or booleans. The Make
 * functions store the data in a variant whose active alternative is the kind, and ToText and
 * ToBool switch on that kind, leaving floats to FormatFloat and text to TextToBool.
 */
#include "pkg/common/config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zembrant::config {

Value::Value(Format format, Data data) : format_(format), data_(std::move(data)) {}
// A moved-from table or list keeps its kind but has lost its pointer, so table() and list() must
// not be called on it.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::MakeTable(Format format) { return Value(format, std::make_unique<Table>()); }
Value Value::MakeList(Format format) { return Value(format, std::make_unique<List>()); }
Value Value::MakeText(Format format, std::string text) { return Value(format, std::move(text)); }
// The type of the argument selects the alternative, and with it the kind.
Value Value::MakeBool(Format format, bool value) { return Value(format, value); }
Value Value::MakeInteger(Format format, int64_t value) { return Value(format, value); }
Value Value::MakeFloat(Format format, double value) { return Value(format, value); }

std::string Value::ToText() const {
  switch (kind()) {
    case Kind::kText:
      return text();
    case Kind::kBool:
      return boolean() ? "true" : "false";
    case Kind::kInteger:
      return std::to_string(integer());
    case Kind::kFloat:
      return FormatFloat(floating());
    case Kind::kTable:
    case Kind::kList:
      return "";
  }
  return "";
}

bool Value::ToBool() const {
  switch (kind()) {
    case Kind::kBool:
      return boolean();
    case Kind::kText:
      return TextToBool(text());
    case Kind::kInteger:
      return integer() != 0 && (format_ == Format::kYAML || format_ == Format::kHCL);
    default:
      return false;
  }
}

bool TextToBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::string FormatFloat(double value) {
  // Tested first so that a NaN with its sign bit set also reads "nan".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double needs 309 integer digits; the smallest subnormal
  // needs 1074 fraction digits.
  char buffer[1100];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buffer, end);
}

}  // namespace zembrant::config
