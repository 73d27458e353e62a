/*
 * Turns the program's arguments into one command call. Execute puts the built-in commands under
 * the root, FindOrFail walks down the tree and takes out each word that names a child, and
 * executeCommand parses what remains, then prints help or the version or runs the handler. The
 * walk comes before flag parsing, so CandidateWords must judge from the merged flags which words
 * are flag values. IsCompletionRequest and WritesCompletionScript make the same walk without
 * running a handler.
 */
#include "pkg/common/command/dispatch.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::command {
namespace internal {

std::vector<size_t> CandidateWords(Command& cmd, const std::vector<std::string>& args) {
  FlagSet& flags = cmd.MergedFlags();
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    // Flags unknown here (help and version are added only at execution)
    // count as taking a value.
    bool takes_next = false;
    if (word.starts_with("--") && word.find('=') == std::string::npos) {
      const Flag* flag = flags.Lookup(std::string_view(word).substr(2));
      takes_next = flag == nullptr || !flag->is_bool();
    } else if (word.size() == 2 && word[0] == '-' && word[1] != '=') {
      const Flag* flag = flags.LookupShorthand(word[1]);
      takes_next = flag == nullptr || !flag->is_bool();
    } else if (word.empty() || word[0] == '-') {
      // A cluster such as "-jt" also lands here and claims no next word, so the word after it
      // stays a candidate. The empty word and a lone "-" are skipped.
      continue;
    } else {
      words.push_back(i);
      continue;
    }
    if (takes_next) {
      if (i + 1 >= args.size()) break;
      ++i;
    }
  }
  return words;
}

Found FindCommand(Command& root, std::vector<std::string> args) {
  Command* cmd = &root;
  for (;;) {
    // Scanned again for each command, because the merged flags decide which words count as values.
    // For {"-t", "run", "-j", "run", "ls"} the root scan gives 3 and 4; word 3 is erased and the
    // "run" after "-t" stays.
    std::vector<size_t> words = CandidateWords(*cmd, args);
    if (words.empty()) break;
    Command* child = cmd->FindChild(args[words.front()]);
    if (child == nullptr) break;
    // The word goes where the scan found it; an identical flag value
    // earlier on the line stays in place.
    child->SetCalledAs(args[words.front()]);
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(words.front()));
    cmd = child;
  }
  return {cmd, std::move(args)};
}

base::Result<Found> FindOrFail(Command& root, std::vector<std::string> args) {
  Found found = FindCommand(root, std::move(args));
  Command& cmd = *found.cmd;
  // Only a walk that stopped at the root fails here. Further down, a leftover word is left to
  // executeCommand, which shows a group's help or applies the argument rule.
  if (cmd.definition().args.kind == ArgRule::Kind::kAny && !cmd.Commands().empty() && cmd.parent() == nullptr) {
    std::vector<size_t> words = CandidateWords(cmd, found.args);
    if (!words.empty()) {
      const std::string& word = found.args[words.front()];
      return base::Fail(fmt::format("unknown command {} for {}{}", base::Quote(word), base::Quote(cmd.CommandPath()),
                                    SuggestionText(cmd, word)));
    }
  }
  return found;
}

size_t Levenshtein(std::string_view a, std::string_view b) {
  // One row is enough: before pass i, row[j] is the distance from the first i-1 bytes of a to the
  // first j bytes of b. diagonal keeps the old row[j-1], which the pass has already overwritten.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string SuggestionText(Command& root, std::string_view word) {
  constexpr size_t kMaxDistance = 2;
  std::string typed = base::ToLowerAscii(word);
  std::string lines;
  for (const auto& child : root.Commands()) {
    if (!child->IsAvailable()) continue;
    std::string name = base::ToLowerAscii(child->Name());
    // Lengths that differ by more than the limit cannot be close enough,
    // which keeps a huge word cheap.
    size_t gap = typed.size() > name.size() ? typed.size() - name.size() : name.size() - typed.size();
    bool close = gap <= kMaxDistance && Levenshtein(typed, name) <= kMaxDistance;
    // The prefix test catches short beginnings that the distance rejects: "s" is 6 bytes shorter
    // than "service" yet suggests it. An empty word matches every available child.
    if (close || name.starts_with(typed)) lines += "\t" + std::string(child->Name()) + "\n";
  }
  if (lines.empty()) return "";
  return "\n\nDid you mean this?\n" + lines;
}

namespace {

base::Status executeCommand(Command& cmd, const std::vector<std::string>& args) {
  cmd.AddHelpFlag();
  cmd.AddVersionFlag();
  std::vector<std::string> positional = args;
  if (cmd.definition().parse_flags) {
    auto parsed = ParseFlags(cmd.MergedFlags(), args);
    if (!parsed) return std::unexpected(parsed.error());
    positional = std::move(*parsed);
  }
  // Looked at only after parsing succeeded, so "run --help --bogus" reports the unknown flag and
  // prints no help.
  if (const Flag* help = cmd.LookupFlag("help"); help != nullptr && help->bool_value()) {
    ShowHelp(cmd);
    return base::Ok();
  }
  if (!cmd.definition().version.empty()) {
    if (const Flag* version = cmd.LookupFlag("version"); version != nullptr && version->bool_value()) {
      std::string name(cmd.Name());
      cmd.Print((name.empty() ? "" : name + " ") + "version " + cmd.definition().version + "\n");
      return base::Ok();
    }
  }
  if (cmd.IsGroup()) {
    ShowHelp(cmd);
    return base::Ok();
  }
  // Hooks run after the help, version and group exits but before the argument checks, so a bare
  // "run" triggers them and then fails.
  cmd.Root().RunStartupHooks();
  const ArgRule& rule = cmd.definition().args;
  if (rule.kind == ArgRule::Kind::kAtLeast && positional.size() < static_cast<size_t>(rule.count)) {
    return base::Fail(fmt::format("requires at least {} arg(s), only received {}", rule.count, positional.size()));
  }
  if (rule.kind == ArgRule::Kind::kNoPositional && !positional.empty()) {
    return base::Fail(
        fmt::format("unknown command {} for {}", base::Quote(positional.front()), base::Quote(cmd.CommandPath())));
  }
  return cmd.definition().handler(cmd, positional);
}

}  // namespace
}  // namespace internal

bool IsCompletionRequest(Command& root, const std::vector<std::string>& args) {
  if (root.FindChild(internal::kCompletionRequestName) != nullptr) {
    return internal::FindCommand(root, args).cmd->Name() == internal::kCompletionRequestName;
  }
  // The walk can stop only at a command that is in the tree, so this one is added for the search
  // and compared before it is removed.
  Command& request = root.AddCommand(internal::NewCompletionRequestCommand());
  bool leads = internal::FindCommand(root, args).cmd == &request;
  root.RemoveCommand(internal::kCompletionRequestName);
  return leads;
}

bool WritesCompletionScript(Command& root, const std::vector<std::string>& args) {
  if (IsCompletionRequest(root, args)) return true;
  bool added = root.FindChild("completion") == nullptr;
  if (added) root.AddCommand(internal::NewCompletionCommand(root.Name()));
  // Judged before the removal below, since found may point into the removed subtree. "completion
  // extra" stops at completion itself and gives false.
  Command* found = internal::FindCommand(root, args).cmd;
  bool shell = found->parent() != nullptr && found->parent()->Name() == "completion" &&
               found->parent()->parent() == &root;
  if (added) root.RemoveCommand("completion");
  return shell;
}

base::Status Command::Execute(const std::vector<std::string>& args) {
  Command& root = Root();
  // Help is rebuilt on each call and so moves behind the root's other children.
  root.RemoveCommand("help");
  root.AddCommand(internal::NewHelpCommand(root.Name()));
  if (root.FindChild("completion") == nullptr) root.AddCommand(internal::NewCompletionCommand(root.Name()));
  bool request = IsCompletionRequest(root, args);
  if (request) root.AddCommand(internal::NewCompletionRequestCommand());

  base::Status status;
  if (auto found = internal::FindOrFail(root, args); !found) {
    status = std::unexpected(found.error());
  } else {
    status = internal::executeCommand(*found->cmd, found->args);
  }
  // Must wait until the handler has returned, since found->cmd may have been this command.
  if (request) root.RemoveCommand(internal::kCompletionRequestName);
  return status;
}

}  // namespace zembrant::command
