#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "pkg/common/base/text.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

// YAML scalars are typed by the YAML 1.2 core schema: only true/false (in
// lower case, capitalised or upper case) are booleans, so words such as
// yes, no, on and off stay text, as do quoted scalars. yaml-cpp marks a plain
// scalar with the tag "?" and a quoted one with "!"; the typing below is
// ours, since yaml-cpp's own conversions follow YAML 1.1. Integers are
// decimal, 0o octal or 0x hexadecimal; a decimal too large for 64 bits reads
// as a float. A null value leaves its key out. Duplicate keys and a second
// document are errors; "<<" is an ordinary key. yaml-cpp itself refuses
// nesting deeper than about 500 levels.
namespace zembrant::config {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> asBool(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool allOf(std::string_view s, bool (*accept)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!accept(c)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Value> asNumber(const std::string& s) {
  std::string_view v = s;
  std::string_view digits = v;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (allOf(digits, isDigit)) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0) return Value::MakeInteger(Format::kYAML, n);
    return Value::MakeFloat(Format::kYAML, std::strtod(s.c_str(), nullptr));
  }
  if (v.starts_with("0o") && allOf(v.substr(2), isOctal)) {
    errno = 0;
    long long n = std::strtoll(s.c_str() + 2, nullptr, 8);
    if (errno == 0) return Value::MakeInteger(Format::kYAML, n);
    return std::nullopt;
  }
  if (v.starts_with("0x") && allOf(v.substr(2), isHex)) {
    errno = 0;
    long long n = std::strtoll(s.c_str() + 2, nullptr, 16);
    if (errno == 0) return Value::MakeInteger(Format::kYAML, n);
    return std::nullopt;
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") {
    return Value::MakeFloat(Format::kYAML, HUGE_VAL);
  }
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return Value::MakeFloat(Format::kYAML, -HUGE_VAL);
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value::MakeFloat(Format::kYAML, NAN);
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = v.starts_with('-') || v.starts_with('+') ? 1 : 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < v.size() && isDigit(v[i])) ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && isDigit(v[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && isDigit(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;
  return Value::MakeFloat(Format::kYAML, std::strtod(s.c_str(), nullptr));
}

// Refuses a document from inside the event handler; caught in ParseYAML.
struct Refused {
  std::string message;
};

// Builds the tree straight from parser events, which keeps duplicate keys
// visible (a parsed node map would keep only the first) and lets aliases be
// expanded under a budget: a small document can otherwise name the same
// node a billion times.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(std::string_view text, size_t budget) : text_(text), budget_(budget) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (expectingKey()) {
      key("");
      return;
    }
    add(std::nullopt, anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (expectingKey()) throw Refused{"an alias as a mapping key"};
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refused{"unknown alias"};
    if (!it->second) {
      add(std::nullopt, 0);
      return;
    }
    add(clone(*it->second), 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (tag == "!") checkClosed(mark);
    if (expectingKey()) {
      key(value);
      return;
    }
    add(scalar(tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value::MakeList(Format::kYAML), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value::MakeTable(Format::kYAML), anchor);
  }
  void OnMapEnd() override { close(); }

  // Empty: the document is null.
  std::optional<Value>& root() { return root_; }

 private:
  struct Open {
    Value value;
    YAML::anchor_t anchor;
    std::optional<std::string> key;  // the key whose value comes next
    std::set<std::string> seen;      // keys so far, lower-cased, nulls included
  };

  // yaml-cpp ends a quoted scalar that is still open at the end of the
  // text without complaint; YAML does not.
  void checkClosed(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return;
    char quote = text_[mark.pos];
    if (quote != '"' && quote != '\'') return;
    for (size_t i = mark.pos + 1; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;
        } else {
          return;
        }
      }
    }
    throw Refused{"unterminated quoted scalar"};
  }

  bool expectingKey() const { return !open_.empty() && open_.back().value.is_table() && !open_.back().key; }

  void spend() {
    if (budget_ == 0) throw Refused{"document expands to too many values"};
    --budget_;
  }

  void key(const std::string& text) {
    Open& map = open_.back();
    std::string lower = base::ToLowerAscii(text);
    if (!map.seen.insert(lower).second) {
      // Two tables of the same name still merge in InsertKey.
      auto it = map.value.table().find(lower);
      if (it == map.value.table().end() || !it->second.is_table()) throw Refused{"duplicate key " + text};
    }
    map.key = text;
  }

  void open(Value container, YAML::anchor_t anchor) {
    if (expectingKey()) throw Refused{"a mapping key is not a scalar"};
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) throw Refused{"nested too deeply"};
    spend();
    open_.push_back({std::move(container), anchor, std::nullopt, {}});
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    add(std::move(done.value), done.anchor);
  }

  void add(std::optional<Value> value, YAML::anchor_t anchor) {
    spend();
    if (anchor != 0) anchors_[anchor] = value ? std::optional<Value>(clone(*value)) : std::nullopt;
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    Open& parent = open_.back();
    if (!parent.value.is_table()) {
      parent.value.list().push_back(value ? std::move(*value) : Value::MakeText(Format::kYAML, ""));
      return;
    }
    std::string key = std::move(*parent.key);
    parent.key.reset();
    if (!value) return;  // a null value leaves the key out
    auto status = InsertKey(parent.value, key, std::move(*value), Duplicates::kReject);
    if (!status) throw Refused{status.error().Text()};
  }

  Value clone(const Value& value) {
    spend();
    switch (value.kind()) {
      case Value::Kind::kTable: {
        Value out = Value::MakeTable(Format::kYAML);
        for (const auto& [k, v] : value.table()) out.table().emplace(k, clone(v));
        return out;
      }
      case Value::Kind::kList: {
        Value out = Value::MakeList(Format::kYAML);
        for (const auto& v : value.list()) out.list().push_back(clone(v));
        return out;
      }
      case Value::Kind::kText:
        return Value::MakeText(Format::kYAML, value.text());
      case Value::Kind::kBool:
        return Value::MakeBool(Format::kYAML, value.boolean());
      case Value::Kind::kInteger:
        return Value::MakeInteger(Format::kYAML, value.integer());
      case Value::Kind::kFloat:
        return Value::MakeFloat(Format::kYAML, value.floating());
    }
    return Value::MakeText(Format::kYAML, "");
  }

  // Empty result: a null.
  static std::optional<Value> scalar(const std::string& tag, const std::string& text) {
    if (tag == "?") {
      if (isNull(text)) return std::nullopt;
      if (auto b = asBool(text)) return Value::MakeBool(Format::kYAML, *b);
      if (auto n = asNumber(text)) return std::move(*n);
      return Value::MakeText(Format::kYAML, text);
    }
    if (std::string_view(tag).starts_with(kTagPrefix)) {
      std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
      if (type == "null") {
        if (isNull(text)) return std::nullopt;
        throw Refused{"not a null: " + text};
      }
      if (type == "bool") {
        if (auto b = asBool(text)) return Value::MakeBool(Format::kYAML, *b);
        throw Refused{"not a boolean: " + text};
      }
      if (type == "int" || type == "float") {
        auto n = asNumber(text);
        if (!n) throw Refused{"not a number: " + text};
        if (type == "float" && n->kind() == Value::Kind::kInteger) {
          return Value::MakeFloat(Format::kYAML, static_cast<double>(n->integer()));
        }
        if (type == "int" && n->kind() != Value::Kind::kInteger) throw Refused{"not an integer: " + text};
        return std::move(*n);
      }
    }
    // Quoted scalars ("!"), !!str and tags of other applications are text.
    return Value::MakeText(Format::kYAML, text);
  }

  std::string_view text_;
  size_t budget_;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::optional<Value>> anchors_;
  std::optional<Value> root_;
};

// Stops at the start of a further document.
struct SecondDocument : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override { throw Refused{"more than one document"}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

base::Result<Value> ParseYAML(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Without aliases a document has at most one value per two bytes; aliases
    // may add a few thousand more.
    TreeBuilder builder(text, text.size() / 2 + 10000);
    if (!parser.HandleNextDocument(builder)) return Value::MakeTable(Format::kYAML);
    // Only a second call is made: on some malformed input yaml-cpp keeps
    // reporting further documents without moving on.
    SecondDocument second;
    if (parser.HandleNextDocument(second)) return base::Fail("more than one document");
    auto& root = builder.root();
    if (!root) return Value::MakeTable(Format::kYAML);
    if (!root->is_table()) return base::Fail("the top level is not a mapping");
    return std::move(*root);
  } catch (const Refused& refused) {
    return base::Fail(refused.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(e.msg);
    return base::Fail("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                      ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace zembrant::config
