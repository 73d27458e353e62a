#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::log {

// A field value: a text, an enumerator (its number and its name, the name
// empty when the number has none), or a list of texts.
class Value {
 public:
  Value(std::string text) : text_(std::move(text)) {}
  Value(const char* text) : text_(text) {}
  Value(std::string_view text) : text_(text) {}
  static Value Enum(int64_t number, std::string name);
  // A count: its digits in the text forms, a number in JSON.
  static Value Number(int64_t number);
  // The texts joined by commas in the text forms, an array of strings in JSON.
  static Value List(std::vector<std::string> items);

  bool is_enum() const { return is_enum_; }
  // The text, or the enumerator's name; empty for an unnamed enumerator.
  const std::string& text() const { return text_; }
  int64_t number() const { return number_; }

  // The text and fallback forms: the text as held, the enumerator by its
  // name, or its decimal number when it has none.
  void AppendText(std::string& out) const;
  // AppendText with the text made visible (see AppendVisible): what the text
  // and fallback lines show; `line_indent` follows every line break.
  void AppendVisibleText(std::string& out, std::string_view line_indent = {}) const;
  std::string Text() const;
  // The JSON form: a JSON string for a text, the number for an enumerator,
  // an array of strings for a list.
  void AppendJSON(std::string& out) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Value() = default;

  std::string text_;
  int64_t number_ = 0;
  bool is_enum_ = false;
  bool is_list_ = false;
  std::vector<std::string> items_;
};

// Field names are unique within a set; handlers write them in ascending byte
// order, which is the map's order.
using Fields = std::map<std::string, Value>;

}  // namespace zembrant::log
