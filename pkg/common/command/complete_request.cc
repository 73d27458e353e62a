#include <set>

#include <fmt/format.h>

#include "pkg/common/command/dispatch.h"

namespace zembrant::command::internal {
namespace {

// What the words after the command's own words say about the word being
// completed.
struct LineState {
  // Kept by flag identity, so giving "-j" also rules out the long spelling of the same flag. The
  // pointers belong to the FlagSet that was scanned.
  std::set<const Flag*> given;
  std::vector<std::string> positional;
  bool after_dashdash = false;
  const Flag* pending = nullptr;  // a flag whose value is being typed
};

// An unknown flag is passed over instead of failing, because the line is still being written.
LineState scanLine(FlagSet& flags, const std::vector<std::string>& args) {
  LineState state;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (state.after_dashdash) {
      state.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      state.after_dashdash = true;
      continue;
    }
    // Steps over the next word as the flag's value, even if that word is "--" or looks like a
    // flag. With no next word, the value is the word being typed, which Complete has already
    // removed from `args`, so the flag becomes pending.
    auto takeValue = [&](const Flag* flag) {
      if (i + 1 < args.size()) {
        ++i;
      } else {
        state.pending = flag;
      }
    };
    if (word.starts_with("--")) {
      size_t eq = word.find('=');
      // The second argument of substr is a length: in "--loglevel=w" `eq` is 10, which leaves the
      // 8 characters of "loglevel". Without "=" it is npos and takes the rest.
      const Flag* flag = flags.Lookup(std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (flag == nullptr) continue;
      state.given.insert(flag);
      if (!flag->is_bool() && eq == std::string::npos) takeValue(flag);
      continue;
    }
    if (word.size() >= 2 && word[0] == '-') {
      // Walks a shorthand group. Boolean letters continue, so in "-jl" the `l` is reached and,
      // being last, takes the next word; in "-ldebug" the rest is the value already. An unknown
      // letter ends the group.
      for (size_t k = 1; k < word.size(); ++k) {
        const Flag* flag = flags.LookupShorthand(word[k]);
        if (flag == nullptr) break;
        state.given.insert(flag);
        // Tested before is_bool, or the text after "=" in "-j=true" would be read as more
        // shorthands.
        if (k + 1 < word.size() && word[k + 1] == '=') break;
        if (flag->is_bool()) continue;
        if (k + 1 == word.size()) takeValue(flag);
        break;
      }
      continue;
    }
    state.positional.push_back(word);
  }
  return state;
}

// Candidates are whole words, so `prefix` goes back in front: "--loglevel=" and typed "w" give
// "--loglevel=warn".
Completion valueChoices(const Flag& flag, std::string_view prefix, std::string_view typed) {
  Completion out;
  std::vector<std::string> choices = flag.value_choices();
  // Reached only through the "=" forms, since scanLine never leaves a boolean flag pending.
  if (flag.is_bool()) choices = {"true", "false"};
  if (choices.empty()) {
    out.directive = flag.completes_files() ? kDirectiveDefault : kDirectiveNoFileComp;
    return out;
  }
  for (const std::string& choice : choices) {
    if (choice.starts_with(typed)) out.candidates.push_back({std::string(prefix) + choice, ""});
  }
  out.directive = kDirectiveNoFileComp;
  return out;
}

Completion flagNames(FlagSet& flags, const LineState& state, std::string_view typed) {
  Completion out;
  out.directive = kDirectiveNoFileComp;
  for (const Flag* flag : flags.Sorted()) {
    if (state.given.contains(flag)) continue;
    std::string long_name = "--" + flag->name();
    if (long_name.starts_with(typed)) out.candidates.push_back({long_name, flag->help()});
    if (flag->shorthand() != '\0') {
      std::string short_name = std::string("-") + flag->shorthand();
      if (short_name.starts_with(typed)) out.candidates.push_back({short_name, flag->help()});
    }
  }
  return out;
}

// Tests `hidden` directly because IsAvailable would also drop the help command. Only names are
// matched; aliases are not offered.
Completion subcommands(const Command& cmd, std::string_view typed) {
  Completion out;
  out.directive = kDirectiveNoFileComp;
  for (Command* child : cmd.SortedCommands()) {
    if (child->definition().hidden) continue;
    if (child->Name().starts_with(typed)) out.candidates.push_back({std::string(child->Name()), child->definition().short_description});
  }
  return out;
}

}  // namespace

Completion Complete(Command& root, std::vector<std::string> words) {
  std::string typed = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();

  auto found = FindOrFail(root, words);
  if (!found) return {{}, kDirectiveError};
  Command& cmd = *found->cmd;
  // Both must be added before MergedFlags, so that the help and version flags can be recognised
  // and offered.
  cmd.AddHelpFlag();
  cmd.AddVersionFlag();
  FlagSet& flags = cmd.MergedFlags();
  LineState state = scanLine(flags, found->args);

  // Comes before the tests on "-" because a flag waiting for its value claims the next word
  // whatever it starts with.
  if (state.pending != nullptr) return valueChoices(*state.pending, "", typed);
  if (!state.after_dashdash && typed.size() > 2 && typed.starts_with("--") && typed.find('=') != std::string::npos) {
    size_t eq = typed.find('=');
    const Flag* flag = flags.Lookup(std::string_view(typed).substr(2, eq - 2));
    if (flag == nullptr) return {{}, kDirectiveNoFileComp};
    return valueChoices(*flag, typed.substr(0, eq + 1), std::string_view(typed).substr(eq + 1));
  }
  if (!state.after_dashdash && typed.size() >= 3 && typed[0] == '-' && typed[1] != '-' && typed[2] == '=') {
    const Flag* flag = flags.LookupShorthand(typed[1]);
    if (flag == nullptr) return {{}, kDirectiveNoFileComp};
    return valueChoices(*flag, typed.substr(0, 3), std::string_view(typed).substr(3));
  }
  // After a lone "--" a word such as "--j" is positional, so no flag names are offered for it.
  if (!state.after_dashdash && typed.starts_with("-")) return flagNames(flags, state, typed);

  // The help command takes a command path.
  if (cmd.Name() == "help" && cmd.parent() == &root) {
    // For "help service s" the positional words are {"service"}, so the subcommands of service
    // that start with "s" are offered.
    Found topic = FindCommand(root, state.positional);
    if (!CandidateWords(*topic.cmd, topic.args).empty()) return {{}, kDirectiveNoFileComp};
    return subcommands(*topic.cmd, typed);
  }
  // Only the first positional word can name a subcommand. For the others, file names are turned
  // off too.
  if (!cmd.Commands().empty() && state.positional.empty()) return subcommands(cmd, typed);
  return {{}, kDirectiveNoFileComp};
}

std::string FormatCompletion(const Completion& completion, bool descriptions) {
  std::string out;
  for (const Candidate& candidate : completion.candidates) {
    out += candidate.value;
    if (descriptions && !candidate.description.empty()) {
      // One line per candidate, whatever the description holds.
      std::string description = candidate.description;
      for (char& c : description) {
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
      }
      out += "\t" + description;
    }
    out += "\n";
  }
  // Written even without candidates, since the scripts treat an answer lacking this line as an
  // error.
  out += fmt::format(":{}\n", completion.directive);
  return out;
}

std::string DirectiveNote(int directive) {
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {kDirectiveError, "error"},
      {kDirectiveNoSpace, "no space"},
      {kDirectiveNoFileComp, "no file completion"},
      {kDirectiveFilterFileExt, "filter file extensions"},
      {kDirectiveFilterDirs, "directories only"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((directive & bit) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
  }
  if (names.empty()) names = "default";
  return fmt::format("Completion ended with directive {}: {}\n", directive, names);
}

std::unique_ptr<Command> NewCompletionRequestCommand() {
  return std::make_unique<Command>(CommandDefinition{
      .use = fmt::format("{} [command-line]", kCompletionRequestName),
      .aliases = {std::string(kCompletionRequestNoDescName)},
      .short_description = "Request shell completion choices for the specified command-line",
      .args = AtLeastArgs(1),
      .handler = [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
        Completion completion = Complete(cmd.Root(), args);
        cmd.Print(FormatCompletion(completion, cmd.CalledAs() != kCompletionRequestNoDescName));
        cmd.PrintError(DirectiveNote(completion.directive));
        return base::Ok();
      },
      .hidden = true,
      .parse_flags = false,
  });
}

}  // namespace zembrant::command::internal
