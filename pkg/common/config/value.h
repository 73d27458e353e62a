#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembrant::config {

// The file format a value was read from. Reading a value as a boolean
// depends on it: a non-zero integer counts as true only in YAML and HCL.
enum class Format : uint8_t { kTOML, kJSON, kYAML, kHCL, kINI, kProperties, kDotenv };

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

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  Format format() const { return format_; }
  bool is_table() const { return kind() == Kind::kTable; }

  // Only for the matching kind.
  const std::string& text() const { return std::get<std::string>(data_); }
  bool boolean() const { return std::get<bool>(data_); }
  int64_t integer() const { return std::get<int64_t>(data_); }
  double floating() const { return std::get<double>(data_); }
  Table& table() { return *std::get<std::unique_ptr<Table>>(data_); }
  const Table& table() const { return *std::get<std::unique_ptr<Table>>(data_); }
  List& list() { return *std::get<std::unique_ptr<List>>(data_); }
  const List& list() const { return *std::get<std::unique_ptr<List>>(data_); }

  // The value as read text: texts unchanged, booleans "true"/"false",
  // integers in decimal, floats in the shortest plain decimal form that
  // reads back as the same number, tables and lists empty.
  std::string ToText() const;
  // The value as read boolean: see the boolean spellings in TextToBool;
  // a non-zero integer is true in YAML and HCL files only; everything
  // else is false.
  bool ToBool() const;

 private:
  // Alternatives in the order of Kind. Small on purpose (40 bytes): a file
  // at the size limit may hold millions of values.
  using Data = std::variant<std::unique_ptr<Table>, std::unique_ptr<List>, std::string, bool, int64_t, double>;

  Value(Format format, Data data);

  Format format_;
  Data data_;
};

// "1", "t", "T", "TRUE", "true", "True" are true; every other text is false.
bool TextToBool(std::string_view text);
// Shortest round-trip plain decimal notation ("0.1", "1e+21" as
// "1000000000000000000000"); "nan", "inf", "-inf" for the special values.
std::string FormatFloat(double value);

}  // namespace zembrant::config
