#include "cmd/zembrant/cli/run_words_check.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::cli {
namespace {

bool blank(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!base::TrimSpace(arg).empty()) return false;
  }
  return true;
}

struct Taken {
  const command::Flag* flag;
  std::string value;
  size_t words_before;  // of the remote command, before the flag
};

}  // namespace

base::Status CheckRunFlagsInCommand(const command::FlagSet& flags, const std::vector<std::string>& args) {
  // Positional words: the first is the command's own name (`run`), the
  // others are the remote command's.
  size_t positional = 0;
  std::optional<Taken> taken;
  bool flags_over = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool is_flag = false;
    if (!flags_over && word == "--") {
      flags_over = true;
      continue;
    }
    if (!flags_over && word.starts_with("--")) {
      is_flag = true;
      std::string_view body = std::string_view(word).substr(2);
      const command::Flag* flag = flags.Lookup(body.substr(0, body.find('=')));
      if (flag != nullptr && !flag->is_bool() && body.find('=') == std::string_view::npos) ++i;
    } else if (!flags_over && word.size() >= 2 && word[0] == '-') {
      is_flag = true;
      for (size_t k = 1; k < word.size(); ++k) {
        const command::Flag* flag = flags.LookupShorthand(word[k]);
        if (flag == nullptr || flag->is_bool()) continue;
        // A value glued to the letter keeps its meaning.
        if (k + 1 < word.size() || i + 1 >= args.size()) break;
        const size_t words_before = positional > 0 ? positional - 1 : 0;
        if (!taken && words_before > 0) taken = Taken{flag, args[i + 1], words_before};
        ++i;
        break;
      }
    }
    if (is_flag) continue;
    ++positional;
    if (taken && positional - 1 > taken->words_before) {
      return base::Fail(fmt::format(
          "-{} took {} from the remote command as zembrant's --{}; to pass them to the remote command, "
          "put -- before the command",
          taken->flag->shorthand(), base::Quote(taken->value), taken->flag->name()));
    }
  }
  return base::Ok();
}

base::Status CheckRunCommandNotEmpty(const std::vector<std::string>& words) {
  if (blank(words)) return base::Fail("the command to run is empty");
  return base::Ok();
}

base::Status CheckServiceNameNotEmpty(const std::vector<std::string>& args) {
  if (blank(args)) return base::Fail("the service name is empty");
  return base::Ok();
}

}  // namespace zembrant::cli
