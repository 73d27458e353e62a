#include "pkg/common/config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zembrant::config {

Value::Value(Kind kind, Format format) : kind_(kind), format_(format) {
  if (kind == Kind::kTable) table_ = std::make_unique<Table>();
}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::MakeTable(Format format) { return Value(Kind::kTable, format); }
Value Value::MakeList(Format format) { return Value(Kind::kList, format); }
Value Value::MakeText(Format format, std::string text) {
  Value v(Kind::kText, format);
  v.text_ = std::move(text);
  return v;
}
Value Value::MakeBool(Format format, bool value) {
  Value v(Kind::kBool, format);
  v.bool_ = value;
  return v;
}
Value Value::MakeInteger(Format format, int64_t value) {
  Value v(Kind::kInteger, format);
  v.integer_ = value;
  return v;
}
Value Value::MakeFloat(Format format, double value) {
  Value v(Kind::kFloat, format);
  v.float_ = value;
  return v;
}

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::kText:
      return text_;
    case Kind::kBool:
      return bool_ ? "true" : "false";
    case Kind::kInteger:
      return std::to_string(integer_);
    case Kind::kFloat:
      return FormatFloat(float_);
    case Kind::kTable:
    case Kind::kList:
      return "";
  }
  return "";
}

bool Value::ToBool() const {
  switch (kind_) {
    case Kind::kBool:
      return bool_;
    case Kind::kText:
      return TextToBool(text_);
    case Kind::kInteger:
      return integer_ != 0 && (format_ == Format::kYaml || format_ == Format::kHcl);
    default:
      return false;
  }
}

bool TextToBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double needs 309 integer digits; the smallest subnormal
  // needs 1074 fraction digits.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buffer, end);
}

}  // namespace zembrant::config
