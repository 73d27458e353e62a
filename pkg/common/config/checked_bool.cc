// The strict reading of boolean keys: a value that is not a boolean is a
// mistake to report, not a silent false.
#include <array>

#include <fmt/format.h>

#include "pkg/common/base/text.h"
#include "pkg/common/config/store.h"

namespace zembrant::config {
namespace {

constexpr std::array<std::string_view, 6> kTrueWords = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "f", "F", "FALSE", "false", "False"};

std::optional<bool> wordToBool(std::string_view text) {
  for (std::string_view word : kTrueWords) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalseWords) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::optional<bool> valueToBool(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kBool:
      return value.boolean();
    case Value::Kind::kText:
      return wordToBool(value.text());
    case Value::Kind::kInteger:
      // Only where ToBool already reads integers as booleans.
      if ((value.format() == Format::kYAML || value.format() == Format::kHCL) &&
          (value.integer() == 0 || value.integer() == 1)) {
        return value.integer() == 1;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

base::Result<bool> Store::ReadCheckedBool(std::string_view key) const {
  auto found = find(key);
  if (!found) return false;
  std::optional<bool> parsed = found->value ? valueToBool(*found->value) : wordToBool(found->text);
  if (parsed) return *parsed;
  std::string shown;
  std::string where;
  if (found->value) {
    shown = found->value->kind() == Value::Kind::kText ? base::Quote(found->value->text()) : found->value->ToText();
    if (shown.empty()) shown = "a table or list";
    where = "the file " + file_;
  } else {
    shown = base::Quote(found->text);
    where = found->source == Source::kEnvironment ? "the environment variable " + EnvironmentName(key)
                                                  : std::string("the default");
  }
  return base::Fail(fmt::format("invalid {}: {} from {} (use true or false)", base::ToLowerAscii(key), shown, where));
}

}  // namespace zembrant::config
