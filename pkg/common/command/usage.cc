/*
 * Builds the usage and help text of a command. ShowHelp puts the description in front of
 * UsageText, which picks the root or the command layout; both layouts start with usageHead and use
 * commandEntry and flagBlock for their lists. flagBlock returns its text without a final newline,
 * so the layouts add the line breaks between sections themselves.
 */
#include <algorithm>

#include "pkg/common/base/text.h"
#include "pkg/common/command/command.h"

namespace zembrant::command {
namespace {

// Lower limit for the name column, so that lists of short names still line up with each other.
constexpr size_t kMinNameWidth = 11;

std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

// One line per flag in name order; help texts start three columns after the
// longest left part. Returned without its trailing white space.
std::string flagBlock(const FlagSet& set) {
  std::vector<const Flag*> flags = set.Sorted();
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* flag : flags) {
    // The six spaces stand in for "  -x, ", so long names line up whether or not a flag has a
    // shorthand.
    std::string part = flag->shorthand() != '\0' ? std::string("  -") + flag->shorthand() + ", --" + flag->name()
                                                 : "      --" + flag->name();
    if (flag->type() == FlagType::kText) part += " string";
    if (flag->type() == FlagType::kInt) part += " int";
    width = std::max(width, part.size());
    left.push_back(std::move(part));
  }
  std::string block;
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag* flag = flags[i];
    block += left[i];
    // With "  -l, --loglevel string" (23 bytes) as the longest part, "  -j, --json" (12 bytes)
    // gets 23 - 12 + 3 = 14 spaces.
    block.append(width - left[i].size() + 3, ' ');
    block += flag->help();
    if (flag->type() == FlagType::kInt) {
      // As for a boolean, the zero value goes without saying.
      if (flag->default_text() != "0") block += " (default " + flag->default_text() + ")";
    } else if (!flag->is_bool() && !flag->default_text().empty()) {
      // Text defaults are quoted, unlike numbers and booleans; an empty one is not shown.
      block += " (default " + base::Quote(flag->default_text()) + ")";
    } else if (flag->is_bool() && flag->default_text() != "false") {
      block += " (default " + flag->default_text() + ")";
    }
    block += "\n";
  }
  return trimTrailingSpace(std::move(block));
}

std::string commandEntry(const Command& cmd) {
  size_t width = std::max(kMinNameWidth, cmd.parent() != nullptr ? cmd.parent()->NameWidth() : 0);
  std::string name(cmd.Name());
  // The sizes are unsigned, so a name longer than the column must not reach the subtraction, which
  // would wrap to a huge count.
  name.append(width > name.size() ? width - name.size() : 0, ' ');
  return "  " + name + " " + cmd.definition().short_description;
}

bool hasAnyFlag(const FlagSet& set) { return !set.empty(); }

std::string usageHead(Command& cmd) {
  std::string out = "Usage:";
  // A group gets no line of its own, only the "[command]" form below if it has subcommands to
  // offer.
  if (!cmd.IsGroup()) out += "\n  " + cmd.UseLine();
  if (cmd.HasAvailableSubCommands()) out += "\n  " + cmd.CommandPath() + " [command]";
  return out;
}

// The root and the built-in commands: commands grouped by name, ends with a
// newline.
std::string rootUsage(Command& cmd) {
  std::string out = usageHead(cmd);
  std::vector<Command*> children = cmd.SortedCommands();
  // The names only select; the order comes from SortedCommands, and the title is printed even if
  // nothing matches. A new top-level command must be added to one of the lists below to appear in
  // this layout.
  auto group = [&](std::string_view title, std::initializer_list<std::string_view> names) {
    out += "\n\n";
    out += title;
    for (Command* child : children) {
      if (std::find(names.begin(), names.end(), child->Name()) != names.end()) out += "\n" + commandEntry(*child);
    }
  };
  group("Core Commands:", {"help", "completion"});
  group("Action Commands:", {"list", "run", "service"});
  out += "\n";
  FlagSet local = cmd.LocalFlags();
  FlagSet inherited = cmd.InheritedFlags();
  if (hasAnyFlag(local)) out += "\nFlags:\n" + flagBlock(local);
  if (hasAnyFlag(inherited)) out += "\n\nGlobal Flags:\n" + flagBlock(inherited);
  out += "\n";
  return out;
}

// The action commands: ends without a final newline.
std::string commandUsage(Command& cmd) {
  std::string out = usageHead(cmd);
  bool has_sub = cmd.HasAvailableSubCommands();
  if (!cmd.definition().example.empty()) out += "\n\nExamples:\n" + cmd.definition().example;
  if (has_sub) {
    out += "\n\nAvailable Commands:";
    for (Command* child : cmd.SortedCommands()) {
      // Unlike the fixed groups of the root layout, this list takes whatever child reports itself
      // as available.
      if (child->IsAvailable()) out += "\n" + commandEntry(*child);
    }
  }
  FlagSet local = cmd.LocalFlags();
  FlagSet inherited = cmd.InheritedFlags();
  if (hasAnyFlag(local)) out += "\n\nFlags:\n" + flagBlock(local);
  if (hasAnyFlag(inherited)) out += "\n\nGlobal Flags:\n" + flagBlock(inherited);
  if (has_sub) out += "\n\nUse \"" + cmd.CommandPath() + " [command] --help\" for more information about a command.";
  return out;
}

}  // namespace

std::string UsageText(Command& cmd) {
  cmd.MergedFlags();
  // The root layout is the fallback for any template other than kCommand.
  return cmd.EffectiveUsageTemplate() == UsageTemplate::kCommand ? commandUsage(cmd) : rootUsage(cmd);
}

void ShowHelp(Command& cmd) {
  const CommandDefinition& definition = cmd.definition();
  // The short description stands in when there is no long one. Trimming first keeps the gap before
  // the usage at one blank line, however the description ends.
  std::string out = trimTrailingSpace(definition.long_description.empty() ? definition.short_description : definition.long_description);
  if (!out.empty()) out += "\n\n";
  // Usage is left out only for a group without any subcommands, which then shows just its
  // description.
  if (!cmd.IsGroup() || !cmd.Commands().empty()) out += UsageText(cmd);
  cmd.Print(out);
}

}  // namespace zembrant::command
