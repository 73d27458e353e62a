/*
 * Reads TOML text into the Value tree. ParseTOML first lets DepthScan walk the raw text, then
 * hands the text to toml++, and finally convertTable and convert call each other to copy the
 * parsed nodes, counting depth from 1 at the root. The helpers of DepthScan share the position i_
 * and move it past what they consume, while max_ keeps the deepest level noted. Failures,
 * including exceptions thrown by toml++, come back as a failed base::Result.
 */
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

namespace zembrant::config {

namespace {

// toml++ recurses once per key segment of a header or dotted key, both while
// parsing and while destroying the result, so a hostile `[a.a.a...]` would
// overflow the stack. This scan estimates the deepest nesting a document can
// build (header segments + key segments + open brackets) without building it.
// It follows TOML's strings and comments; where the text is not valid TOML
// the estimate may be off, but toml++ stops at the first error anyway.
class DepthScan {
 public:
  explicit DepthScan(std::string_view s) : s_(s) {}

  // After `[a.b]` header_ is 2, so `c.d = [[1]]` below it notes 4 for the key, then 5 and 6 for
  // the brackets, and 6 is returned. An object serves one run, since nothing resets i_ or max_.
  int Run() {
    bool line_start = true;
    while (i_ < s_.size() && max_ <= kMaxDepth) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        // A newline inside open brackets continues the value, so the next line is not taken for a
        // header or key.
        if (stack_.empty()) line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        skipComment();
        continue;
      }
      if (stack_.empty() && line_start) {
        // Cleared before anything is consumed: a character that keySegments does not take goes to
        // the branches below in the next round, so the loop cannot stall.
        line_start = false;
        if (c == '[') {
          ++i_;
          if (i_ < s_.size() && s_[i_] == '[') ++i_;
          // A header gives its path from the root, so its count replaces the previous one instead
          // of adding to it.
          header_ = keySegments();
          note(header_);
        } else {
          int depth = header_ + keySegments();
          note(depth);
          if (i_ < s_.size() && s_[i_] == '=') ++i_;
          value_depth_ = depth;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        skipString();
        continue;
      }
      if (c == '{') {
        ++i_;
        stack_.push_back({'{', value_depth_});
        inlineKey();
        continue;
      }
      if (c == '[') {
        ++i_;
        // The base of a list is the depth of its elements. For `{` the base is the depth of the
        // table itself, because inlineKey adds the segments of the key.
        stack_.push_back({'[', value_depth_ + 1});
        value_depth_ = value_depth_ + 1;
        note(value_depth_);
        continue;
      }
      if (c == '}' || c == ']') {
        ++i_;
        // The `]` that closes a header also arrives here, with nothing open.
        if (!stack_.empty()) stack_.pop_back();
        continue;
      }
      if (c == ',') {
        ++i_;
        if (!stack_.empty() && stack_.back().kind == '{') {
          inlineKey();
        } else if (!stack_.empty()) {
          // A nested element leaves value_depth_ raised. Without this reset siblings would add up:
          // in `x = [[1], [2]]` the second inner list would count as 4 instead of 3.
          value_depth_ = stack_.back().base;
        }
        continue;
      }
      ++i_;
    }
    return max_;
  }

 private:
  struct Open {
    char kind;
    int base;
  };

  void note(int depth) {
    if (depth > max_) max_ = depth;
  }

  void skipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void skipBlank() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skipComment();
      } else {
        break;
      }
    }
  }

  // The key inside an inline table after "{" or ",".
  void inlineKey() {
    skipBlank();
    if (i_ >= s_.size() || s_[i_] == '}') return;
    int depth = stack_.back().base + keySegments();
    note(depth);
    if (i_ < s_.size() && s_[i_] == '=') ++i_;
    value_depth_ = depth;
  }

  // Consumes a (dotted) key and returns its number of segments.
  int keySegments() {
    // One more than the dots outside quotes: `a."b.c".d` gives 3, since skipString jumps over the
    // quoted dot.
    int segments = 1;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '.') {
        ++segments;
        ++i_;
      } else if (c == '"' || c == '\'') {
        skipString();
      } else if (c == ' ' || c == '\t' || c == '-' || c == '_' ||
                 (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        ++i_;
      } else {
        break;
      }
      if (segments > kMaxDepth) break;
    }
    return segments;
  }

  void skipString() {
    char q = s_[i_];
    if (s_.substr(i_, 3) == std::string(3, q)) {
      size_t j = i_ + 3;
      while (j < s_.size()) {
        if (q == '"' && s_[j] == '\\') {
          // Only double-quoted strings have escapes. The jump may pass the end of the text, so the
          // loops test i_ against the size before reading.
          j += 2;
        } else if (s_.substr(j, 3) == std::string(3, q)) {
          j += 3;
          // TOML allows one or two quotes right before the closing three, so a run of five still
          // belongs to this string.
          for (int extra = 0; extra < 2 && j < s_.size() && s_[j] == q; ++extra) ++j;
          break;
        } else {
          ++j;
        }
      }
      i_ = j;
      return;
    }
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != q && s_[j] != '\n') {
      j += (q == '"' && s_[j] == '\\') ? 2 : 1;
    }
    i_ = j < s_.size() && s_[j] == q ? j + 1 : j;
  }

  std::string_view s_;
  size_t i_ = 0;
  int header_ = 0;
  int value_depth_ = 0;
  int max_ = 0;
  std::vector<Open> stack_;
};

base::Result<Value> convert(const toml::node& node, int depth);

base::Result<Value> convertTable(const toml::table& table, int depth) {
  // Counts lists and tables separately: for `[[a]]` the list is at depth 2 and its table at 3,
  // where the scan counts a single segment.
  if (depth > kMaxDepth) return base::Fail("nested too deeply");
  Value out = Value::MakeTable(Format::kTOML);
  for (const auto& [key, node] : table) {
    auto value = convert(node, depth + 1);
    if (!value) return value;
    // Keys that differ only in case meet here: `A = 1` beside `a = 2` fails the read, while two
    // such tables are merged.
    auto status = InsertKey(out, key.str(), std::move(*value), Duplicates::kReject);
    if (!status) return base::Fail(status.error());
  }
  return out;
}

base::Result<Value> convert(const toml::node& node, int depth) {
  if (const auto* table = node.as_table()) return convertTable(*table, depth);
  if (const auto* array = node.as_array()) {
    if (depth > kMaxDepth) return base::Fail("nested too deeply");
    Value out = Value::MakeList(Format::kTOML);
    for (const auto& element : *array) {
      auto value = convert(element, depth + 1);
      if (!value) return value;
      out.list().push_back(std::move(*value));
    }
    return out;
  }
  if (const auto* text = node.as_string()) return Value::MakeText(Format::kTOML, text->get());
  if (const auto* integer = node.as_integer()) return Value::MakeInteger(Format::kTOML, integer->get());
  if (const auto* floating = node.as_floating_point()) {
    return Value::MakeFloat(Format::kTOML, floating->get());
  }
  if (const auto* boolean = node.as_boolean()) return Value::MakeBool(Format::kTOML, boolean->get());
  // Dates and times read as their TOML text.
  std::ostringstream out;
  if (const auto* date = node.as_date()) out << date->get();
  if (const auto* time = node.as_time()) out << time->get();
  if (const auto* date_time = node.as_date_time()) out << date_time->get();
  return Value::MakeText(Format::kTOML, out.str());
}

}  // namespace

base::Result<Value> ParseTOML(std::string_view text) {
  // Must come before the parse: a stack overflow is not an exception, so the handlers below could
  // not catch it.
  if (DepthScan(text).Run() > kMaxDepth) return base::Fail("nested too deeply");
  try {
    toml::table table = toml::parse(text);
    return convertTable(table, 1);
  } catch (const toml::parse_error& e) {
    // This handler stands before the general one because a parse_error is a std::exception too,
    // and its position would be lost there.
    const auto& where = e.source().begin;
    return base::Fail("line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                      std::string(e.description()));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace zembrant::config
