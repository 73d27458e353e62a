/*
 * Builds trees whose table keys are lower case. InsertKey puts a value into one table and passes
 * two tables of the same name to merge, which calls InsertKey for each inner key, so nested tables
 * combine all the way down. SetPath instead walks down from the root along segments such as those
 * SplitDots makes.
 */
#include "pkg/common/config/tree.h"

#include "pkg/common/base/text.h"

namespace zembrant::config {

namespace {

// Moves the values out of from. On a failure, the keys merged so far stay in into.
base::Status merge(Value& into, Value from, Duplicates duplicates) {
  for (auto& [key, value] : from.table()) {
    auto status = InsertKey(into, key, std::move(value), duplicates);
    if (!status) return status;
  }
  return base::Ok();
}

}  // namespace

base::Status InsertKey(Value& table, std::string_view key, Value value, Duplicates duplicates) {
  std::string lower = base::ToLowerAscii(key);
  auto it = table.table().find(lower);
  if (it == table.table().end()) {
    table.table().emplace(std::move(lower), std::move(value));
    return base::Ok();
  }
  // Both tables: keys that differ only in letter case name the same table.
  if (it->second.is_table() && value.is_table()) {
    return merge(it->second, std::move(value), duplicates);
  }
  if (duplicates == Duplicates::kReject) {
    return base::Fail("duplicate key " + base::Quote(lower));
  }
  it->second = std::move(value);
  return base::Ok();
}

base::Status SetPath(Value& root, const std::vector<std::string>& segments, Value value) {
  if (segments.empty()) return base::Fail("empty key");
  if (segments.size() > static_cast<size_t>(kMaxDepth)) {
    return base::Fail("key nested too deeply");
  }
  Value* table = &root;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    std::string lower = base::ToLowerAscii(segments[i]);
    auto it = table->table().find(lower);
    if (it == table->table().end()) {
      it = table->table().emplace(std::move(lower), Value::MakeTable(root.format())).first;
    } else if (!it->second.is_table()) {
      it->second = Value::MakeTable(root.format());
    }
    table = &it->second;
  }
  std::string last = base::ToLowerAscii(segments.back());
  // Replaces whatever the key held, even a table; unlike InsertKey, nothing is merged here.
  table->table().insert_or_assign(std::move(last), std::move(value));
  return base::Ok();
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty key gives one empty part.
std::vector<std::string> SplitDots(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace zembrant::config
