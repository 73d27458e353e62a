#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zembrant::config {

// The file format a value was read from. Reading a value as a boolean
// depends on it: a non-zero integer counts as true only in YAML and HCL.
enum class Format { kToml, kJson, kYaml, kHcl, kIni, kProperties, kDotenv };

// Nesting deeper than this (tables and lists together) fails a read.
inline constexpr int kMaxDepth = 1000;

// One node of the tree a configuration file is read into. Keys of tables
// are lower-cased by the readers before they are inserted. Move-only: a tree
// has one owner, the store.
class Value {
 public:
  enum class Kind { kTable, kList, kText, kBool, kInteger, kFloat };
  using Table = std::map<std::string, Value, std::less<>>;
  using List = std::vector<Value>;

  static Value MakeTable(Format format);
  static Value MakeList(Format format);
  static Value MakeText(Format format, std::string text);
  static Value MakeBool(Format format, bool value);
  static Value MakeInteger(Format format, int64_t value);
  static Value MakeFloat(Format format, double value);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  Format format() const { return format_; }
  bool is_table() const { return kind_ == Kind::kTable; }

  // Only for the matching kind.
  const std::string& text() const { return text_; }
  bool boolean() const { return bool_; }
  int64_t integer() const { return integer_; }
  double floating() const { return float_; }
  Table& table() { return *table_; }
  const Table& table() const { return *table_; }
  List& list() { return list_; }
  const List& list() const { return list_; }

  // The value as read text: texts unchanged, booleans "true"/"false",
  // integers in decimal, floats in the shortest plain decimal form that
  // reads back as the same number, tables and lists empty.
  std::string ToText() const;
  // The value as read boolean: see the boolean spellings in TextToBool;
  // a non-zero integer is true in YAML and HCL files only; everything
  // else is false.
  bool ToBool() const;

 private:
  Value(Kind kind, Format format);

  Kind kind_;
  Format format_;
  bool bool_ = false;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string text_;
  std::unique_ptr<Table> table_;
  List list_;
};

// "1", "t", "T", "TRUE", "true", "True" are true; every other text is false.
bool TextToBool(std::string_view text);
// Shortest round-trip plain decimal notation ("0.1", "1e+21" as
// "1000000000000000000000"); "nan", "inf", "-inf" for the special values.
std::string FormatFloat(double value);

}  // namespace zembrant::config
