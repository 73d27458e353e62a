#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/command/command.h"

// Pieces of dispatch shared by Execute, the help command and the completion
// request. Internal to the command library.
namespace zembrant::command::internal {

struct Found {
  Command* cmd;
  std::vector<std::string> args;  // what remains, flags included
};

// Positions in `args` of the words that may name a subcommand of `cmd`:
// flags and the values they are expected to take are dropped, a lone "--"
// ends the scan.
std::vector<size_t> CandidateWords(Command& cmd, const std::vector<std::string>& args);

// Walks down from `root` while the first candidate word names a child.
Found FindCommand(Command& root, std::vector<std::string> args);

// FindCommand, failing like dispatch for an unknown first word at the root.
base::Result<Found> FindOrFail(Command& root, std::vector<std::string> args);

// "\n\nDid you mean this?\n\t<name>\n..." or the empty text.
std::string SuggestionText(Command& root, std::string_view word);

// Byte-wise edit distance.
size_t Levenshtein(std::string_view a, std::string_view b);

// Built-in commands that dispatch adds to the root.
std::unique_ptr<Command> NewHelpCommand(std::string_view root_name);
std::unique_ptr<Command> NewCompletionCommand(std::string_view root_name);
std::unique_ptr<Command> NewCompletionRequestCommand();

inline constexpr std::string_view kCompletionRequestName = "__complete";
inline constexpr std::string_view kCompletionRequestNoDescName = "__completeNoDesc";

}  // namespace zembrant::command::internal

namespace zembrant::command::internal {

// Directive bits of a completion answer.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
};

struct Candidate {
  std::string value;
  std::string description;
};

struct Completion {
  std::vector<Candidate> candidates;
  int directive = kDirectiveDefault;
};

// The choices for the last of `words` (possibly empty), the words before it
// being the command line typed so far after the program name.
Completion Complete(Command& root, std::vector<std::string> words);

// The request command's output: "value<TAB>description" lines (the value
// alone without descriptions), then ":<directive>".
std::string FormatCompletion(const Completion& completion, bool descriptions);
// The one-line note for standard error.
std::string DirectiveNote(int directive);

}  // namespace zembrant::command::internal
