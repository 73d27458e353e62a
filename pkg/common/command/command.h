#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/command/flag.h"
#include "pkg/common/command/output.h"

namespace zembrant::command {

class Command;

// A command's action. It gets the command being executed and the positional
// arguments in order, with every flag removed and every word after a lone
// "--" passed through unchanged. It reads flags by long name through
// cmd.LookupFlag(...). An error it returns comes back out of Execute.
using Handler = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

// How many positional arguments a command with a handler accepts; kAny is
// no rule at all.
struct ArgRule {
  enum class Kind { kAny, kAtLeast, kNoPositional };
  Kind kind = Kind::kAny;
  int count = 0;
};
inline ArgRule AtLeastArgs(int n) { return {ArgRule::Kind::kAtLeast, n}; }
inline ArgRule NoPositionalArgs() { return {ArgRule::Kind::kNoPositional, 0}; }

// The two help layouts. kInherit takes the nearest ancestor's choice.
enum class UsageTemplate { kInherit, kRoot, kCommand };

// What a command is, as data. Help, usage and completion render from it.
struct CommandDefinition {
  // Every member has an initializer so that designated initializers may
  // leave any of them out.
  std::string use = {};  // first word is the command's name
  std::vector<std::string> aliases = {};
  std::string short_description = {};
  std::string long_description = {};
  std::string example = {};
  ArgRule args = {};
  Handler handler = {};  // none: a group command, which shows its help
  UsageTemplate usage_template = UsageTemplate::kInherit;
  std::string version = {};  // the root's version text, if any
  bool hidden = false;
  bool flags_in_use_line = true;  // false: the use line never gets " [flags]"
  bool parse_flags = true;        // false: every word goes to the handler as is
};

// A node of the command tree. A parent owns its subcommands; a command is
// neither copied nor moved once it is in a tree.
class Command {
 public:
  explicit Command(CommandDefinition definition);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const CommandDefinition& definition() const { return definition_; }
  CommandDefinition& mutable_definition() { return definition_; }
  std::string_view Name() const;
  bool HasAlias(std::string_view word) const;
  bool IsGroup() const { return !definition_.handler; }
  // The word that selected this command in the last dispatch: its name or
  // an alias; empty when it was not reached through a word.
  const std::string& CalledAs() const { return called_as_; }
  void SetCalledAs(std::string word) { called_as_ = std::move(word); }

  Command* parent() const { return parent_; }
  Command& Root();
  // The names from the root down to this command, blank-separated.
  std::string CommandPath() const;
  // The parent's path, the use text and " [flags]" when there are flags.
  std::string UseLine();
  UsageTemplate EffectiveUsageTemplate() const;

  // Subcommands in insertion order.
  Command& AddCommand(std::unique_ptr<Command> child);
  std::unique_ptr<Command> RemoveCommand(std::string_view name);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Subcommands in ascending byte order of their names.
  std::vector<Command*> SortedCommands() const;
  // The child whose name or an alias is exactly `word`.
  Command* FindChild(std::string_view word) const;
  // Listed in help: not hidden, not the parent's help command, and either
  // with a handler or with an available subcommand itself.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Longest name among the subcommands, hidden ones included.
  size_t NameWidth() const;

  // Flags defined on this command alone.
  FlagSet& Flags() { return flags_; }
  // Flags this command hands down to every descendant.
  FlagSet& PersistentFlags() { return persistent_; }
  // Local flags, own persistent flags and every ancestor's persistent flags.
  FlagSet& MergedFlags();
  Flag* LookupFlag(std::string_view name) { return MergedFlags().Lookup(name); }
  // Own flags and own persistent flags, as the help's "Flags:" block shows.
  FlagSet LocalFlags();
  // Ancestors' persistent flags that this command does not define itself.
  FlagSet InheritedFlags();

  // Adds the help flag unless the command has one.
  void AddHelpFlag();
  // Adds the version flag to a command with a version text.
  void AddVersionFlag();

  // Output of help and completion; a command without its own uses the root's.
  void SetOutput(Writer out) { out_ = std::move(out); }
  void SetErrorOutput(Writer err) { err_ = std::move(err); }
  void Print(std::string_view text);
  void PrintError(std::string_view text);

  // Start-up hook of the root: run in registration order after a clean
  // parse, for a command with a handler, unless help or version was asked.
  void AddStartupHook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
  void RunStartupHooks();

  // Dispatches `args` (the process arguments after the program name) to
  // exactly one command of this root's tree and runs it.
  base::Status Execute(const std::vector<std::string>& args);

 private:
  CommandDefinition definition_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  FlagSet merged_;
  Writer out_;
  Writer err_;
  std::vector<std::function<void()>> hooks_;
  std::string called_as_;
};

// Writes the command's help screen to its output: the long description (or
// the short one) and, for a command with a handler or subcommands, its usage.
void ShowHelp(Command& cmd);
// The command's usage text as its template renders it.
std::string UsageText(Command& cmd);

}  // namespace zembrant::command

namespace zembrant::command {

// True when `args` lead to the hidden completion request command, which the
// completion scripts call; its caller keeps standard output for candidates.
bool IsCompletionRequest(Command& root, const std::vector<std::string>& args);
// True when `args` lead to the completion request or to one of the shell
// commands of `completion`: their standard output is a script or candidates
// that a shell reads, so nothing else may be written there.
bool WritesCompletionScript(Command& root, const std::vector<std::string>& args);

}  // namespace zembrant::command
