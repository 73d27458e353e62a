/*
 * Builds field values and renders them for the text and JSON forms. Both forms are prepared at
 * construction, so the Append methods just choose between text_, number_ and items_.
 */
#include "pkg/common/log/value.h"

#include <fmt/format.h>

#include "pkg/common/log/json_string.h"
#include "pkg/common/log/visible_text.h"

namespace zembrant::log {

Value Value::Enum(int64_t number, std::string name) {
  Value v;
  v.text_ = std::move(name);
  v.number_ = number;
  v.is_enum_ = true;
  return v;
}

// An enumerator named by its own digits: 42 shows as 42 in text and as an unquoted 42 in JSON.
Value Value::Number(int64_t number) { return Enum(number, std::to_string(number)); }

// Items a and b give the text a,b and the JSON array ["a","b"]. Commas inside an item are not
// escaped in the text.
Value Value::List(std::vector<std::string> items) {
  Value v;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) v.text_ += ',';
    v.text_ += items[i];
  }
  v.items_ = std::move(items);
  v.is_list_ = true;
  return v;
}

void Value::AppendText(std::string& out) const {
  if (is_enum_ && text_.empty()) {
    fmt::format_to(std::back_inserter(out), "{}", number_);
  } else {
    out += text_;
  }
}

void Value::AppendVisibleText(std::string& out, std::string_view line_indent) const {
  // A decimal number holds nothing to escape or indent.
  if (is_enum_ && text_.empty()) {
    AppendText(out);
  } else {
    AppendVisible(out, text_, line_indent);
  }
}

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendJSON(std::string& out) const {
  if (is_enum_) {
    fmt::format_to(std::back_inserter(out), "{}", number_);
  } else if (is_list_) {
    out += '[';
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, items_[i]);
    }
    out += ']';
  } else {
    AppendJSONString(out, text_);
  }
}

}  // namespace zembrant::log
