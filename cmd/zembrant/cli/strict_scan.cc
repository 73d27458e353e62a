#include "cmd/zembrant/cli/strict_scan.h"

#include <optional>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/command/flag.h"

namespace zembrant::cli {
namespace {

const Setting* byFlag(std::string_view name) {
  for (const Setting& setting : Settings()) {
    if (setting.scope != FlagScope::kNone && setting.flag == name) return &setting;
  }
  return nullptr;
}

const Setting* byShorthand(char letter) {
  for (const Setting& setting : Settings()) {
    if (setting.shorthand != '\0' && setting.shorthand == letter) return &setting;
  }
  return nullptr;
}

struct Found {
  std::optional<std::string> strict;  // the flag's value as given, "true" when bare
  std::optional<std::string> config;
};

void note(Found& found, const Setting& setting, std::string value) {
  if (setting.id == SettingId::kStrict) {
    found.strict = std::move(value);
  } else if (setting.id == SettingId::kConfig) {
    found.config = std::move(value);
  }
}

// The flag parser's reading of the words, for the two flags that matter
// here; the last occurrence wins, as it does there.
Found scan(const std::vector<std::string>& args) {
  Found found;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      std::string_view body = std::string_view(word).substr(2);
      size_t equals = body.find('=');
      const Setting* setting = byFlag(body.substr(0, equals));
      if (setting == nullptr) continue;
      if (equals != std::string_view::npos) {
        note(found, *setting, std::string(body.substr(equals + 1)));
      } else if (setting->is_bool) {
        note(found, *setting, "true");
      } else if (i + 1 < args.size()) {
        note(found, *setting, args[++i]);
      }
      continue;
    }
    if (word.size() < 2 || word[0] != '-') continue;
    for (size_t k = 1; k < word.size(); ++k) {
      const Setting* setting = byShorthand(word[k]);
      if (setting == nullptr) break;
      if (setting->is_bool) continue;
      if (k + 1 < word.size()) {
        std::string_view rest = std::string_view(word).substr(k + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        note(found, *setting, std::string(rest));
      } else if (i + 1 < args.size()) {
        note(found, *setting, args[++i]);
      }
      break;
    }
  }
  return found;
}

}  // namespace

bool StrictRequested(const std::vector<std::string>& args, std::string_view default_file,
                     const config::EnvironmentLookup& environment) {
  Found found = scan(args);
  config::Store store;
  if (environment) store.SetEnvironment(environment);
  store.EnableEnvironment();
  store.SetFile(found.config ? *found.config : std::string(default_file));
  (void)store.ReadFile();  // a file that cannot be read counts as none
  const bool given = found.strict.has_value();
  std::string value = "false";
  if (given) {
    auto parsed = command::ParseBool(*found.strict);
    value = parsed && *parsed ? "true" : "false";
  }
  store.Bind(std::string(SettingOf(SettingId::kStrict).key),
             config::FlagBinding{.changed = [given] { return given; }, .value = [value] { return value; }, .is_bool = true});
  return store.ReadBool(SettingOf(SettingId::kStrict).key);
}

}  // namespace zembrant::cli
