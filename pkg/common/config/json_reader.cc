#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

namespace zembrant::config {

namespace {

using JSON = nlohmann::json;

// Builds the tree straight from parser events: no intermediate document,
// nesting checked as it opens, duplicate members refused (the JSON standard
// leaves their meaning open, so silently keeping one would hide a mistake).
class TreeBuilder : public nlohmann::json_sax<JSON> {
 public:
  bool null() override { return add(std::nullopt); }
  bool boolean(bool value) override { return add(Value::MakeBool(Format::kJSON, value)); }
  bool number_integer(number_integer_t value) override {
    return add(Value::MakeInteger(Format::kJSON, value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return add(Value::MakeFloat(Format::kJSON, static_cast<double>(value)));
    }
    return add(Value::MakeInteger(Format::kJSON, static_cast<int64_t>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return add(Value::MakeFloat(Format::kJSON, value));
  }
  bool string(string_t& value) override {
    return add(Value::MakeText(Format::kJSON, std::move(value)));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::MakeTable(Format::kJSON)); }
  bool key(string_t& value) override {
    open_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::MakeList(Format::kJSON)); }
  bool end_array() override { return close(); }
  // nlohmann's text starts with its own exception name, "[json.exception.parse_error.101] ", then
  // says where: "parse error at line 2, column 5: ...".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
      size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return fail(std::string(text));
  }

  base::Result<Value> Take() {
    // Checked first, because text after a complete top-level value leaves both root_ and error_
    // set.
    if (!error_.empty()) return base::Fail(error_);
    if (!root_) return base::Fail("no value");
    if (!root_->is_table()) return base::Fail("the top level is not an object");
    return std::move(*root_);
  }

 private:
  struct Open {
    Value value;
    // Member name waiting for its value. Each open container has its own, so in {"a": {"b": 1}}
    // the a is still there when the inner object closes.
    std::string key;
  };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool open(Value container) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) return fail("nested too deeply");
    open_.push_back({std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(open_.back().value);
    // Popped before add, which must find the parent at the back of the stack.
    open_.pop_back();
    return add(std::move(done));
  }

  // A null member is left out, as if the key were not written; a null list
  // element reads as empty text.
  bool add(std::optional<Value> value) {
    if (open_.empty()) {
      if (!value) return fail("the top level is not an object");
      root_ = std::move(*value);
      return true;
    }
    Open& parent = open_.back();
    if (parent.value.kind() == Value::Kind::kList) {
      parent.value.list().push_back(value ? std::move(*value) : Value::MakeText(Format::kJSON, ""));
      return true;
    }
    if (!value) return true;
    auto status = InsertKey(parent.value, parent.key, std::move(*value), Duplicates::kReject);
    if (!status) return fail(status.error().Text());
    return true;
  }

  std::vector<Open> open_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

base::Result<Value> ParseJSON(std::string_view text) {
  TreeBuilder builder;
  try {
    JSON::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return builder.Take();
}

}  // namespace zembrant::config
