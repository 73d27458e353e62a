#include "pkg/common/config/store.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "pkg/common/base/text.h"
#include "pkg/common/config/reader.h"
#include "pkg/common/config/tree.h"

namespace zembrant::config {

namespace {

enum class FileAnswer { kFound, kShadowed, kMissing };

struct FileResult {
  FileAnswer answer = FileAnswer::kMissing;
  const Value* value = nullptr;
};

// Searches `segments[from..]` below `table`, longest run of segments first.
// A value found on any run wins; otherwise the key is shadowed when some run
// met a plain value with segments left over.
FileResult search(const Value& table, const std::vector<std::string>& segments, size_t from) {
  bool shadowed = false;
  // For the segments a, b, c the runs are a.b.c, a.b and a.
  for (size_t end = segments.size(); end > from; --end) {
    std::string run = segments[from];
    for (size_t k = from + 1; k < end; ++k) run += "." + segments[k];
    auto it = table.table().find(run);
    if (it == table.table().end()) continue;
    if (end == segments.size()) return {FileAnswer::kFound, &it->second};
    if (!it->second.is_table()) {
      // Not final: with a plain a.b beside a table a holding b.c, the shorter run still finds
      // a.b.c.
      shadowed = true;
      continue;
    }
    FileResult inner = search(it->second, segments, end);
    if (inner.answer == FileAnswer::kFound) return inner;
    if (inner.answer == FileAnswer::kShadowed) shadowed = true;
  }
  return {shadowed ? FileAnswer::kShadowed : FileAnswer::kMissing, nullptr};
}

// The keys the tool reads and every leading part of one ("gcp" for
// gcp.projectid).
struct ReadKeys {
  std::set<std::string, std::less<>> keys;
  std::set<std::string, std::less<>> leading;

  void Add(const std::string& key) {
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      leading.insert(key.substr(0, dot));
    }
    keys.insert(key);
  }
};

// Collects the dotted paths below `table` that nothing reads: every value
// that is not a key, entering every table that holds something. An empty
// table is reported by its own name unless it is a key or on the way to
// one; a plain value on the way to a key (gcp = "x") hides that key and is
// itself read by nothing.
void collectUnread(const Value& table, const std::string& prefix, const ReadKeys& read,
                   std::vector<std::string>& out) {
  for (const auto& [key, value] : table.table()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_table() && !value.table().empty()) {
      collectUnread(value, path, read, out);
    } else if (!read.keys.contains(path) && !(value.is_table() && read.leading.contains(path))) {
      out.push_back(path);
    }
  }
}

std::optional<std::string> getEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, because later changes to the environment may overwrite what getenv points at.
  return std::string(value);
}

}  // namespace

Store::Store() : environment_(getEnvironment) {}

void Store::Bind(std::string key, FlagBinding flag) {
  flags_.insert_or_assign(base::ToLowerAscii(key), std::move(flag));
}

void Store::SetDefault(std::string key, std::string value) {
  defaults_.insert_or_assign(base::ToLowerAscii(key), std::move(value));
}

void Store::Declare(std::string key) { declared_.insert(base::ToLowerAscii(key)); }

void Store::EnableEnvironment() { environment_on_ = true; }

void Store::SetEnvironment(EnvironmentLookup lookup) { environment_ = std::move(lookup); }

void Store::SetFile(std::string path) { file_ = std::move(path); }

base::Status Store::ReadFile() {
  // Cleared first, so a failed read can't leave values from an earlier one.
  file_values_.reset();
  auto tree = ReadConfigFile(file_);
  if (!tree) return base::Fail(tree.error());
  file_values_ = std::move(*tree);
  return base::Ok();
}

std::vector<std::string> Store::UnreadFileKeys() const {
  std::vector<std::string> unread;
  if (!file_values_) return unread;
  ReadKeys read;
  for (const auto& [key, flag] : flags_) read.Add(key);
  for (const auto& [key, value] : defaults_) read.Add(key);
  for (const auto& key : declared_) read.Add(key);
  collectUnread(*file_values_, "", read, unread);
  return unread;
}

std::optional<Store::Found> Store::find(std::string_view raw_key) const {
  std::string key = base::ToLowerAscii(raw_key);
  auto flag = flags_.find(key);
  bool has_flag = flag != flags_.end();
  auto flagText = [&] {
    std::string text = flag->second.value ? flag->second.value() : "";
    if (flag->second.is_bool) text = TextToBool(text) ? "true" : "false";
    return text;
  };
  if (has_flag && flag->second.changed && flag->second.changed()) return Found{flagText(), nullptr, Source::kFlag};
  std::vector<std::string> segments = SplitDots(key);
  if (environment_on_) {
    auto nonEmpty = [&](const std::string& name) {
      auto value = environment_(name);
      return value && !value->empty() ? value : std::nullopt;
    };
    if (auto value = nonEmpty(EnvironmentName(key))) return Found{*value, nullptr, Source::kEnvironment};
    std::string prefix;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      prefix += (i ? "." : "") + segments[i];
      if (nonEmpty(EnvironmentName(prefix))) return std::nullopt;
    }
  }
  if (file_values_) {
    FileResult result = search(*file_values_, segments, 0);
    if (result.answer == FileAnswer::kFound) return Found{"", result.value, Source::kFile};
    if (result.answer == FileAnswer::kShadowed) return std::nullopt;
  }
  if (has_flag) return Found{flagText(), nullptr};
  if (auto it = defaults_.find(key); it != defaults_.end()) return Found{it->second, nullptr};
  return std::nullopt;
}

std::string Store::ReadText(std::string_view key) const {
  auto found = find(key);
  if (!found) return "";
  if (found->value) return found->value->ToText();
  return found->text;
}

bool Store::ReadBool(std::string_view key) const {
  auto found = find(key);
  if (!found) return false;
  if (found->value) return found->value->ToBool();
  return TextToBool(found->text);
}

std::string EnvironmentName(std::string_view key) { return base::ToUpperAscii(key); }

Store& Default() {
  // Constructed on the first call, and once only even when threads race to it.
  static Store store;
  return store;
}

}  // namespace zembrant::config
