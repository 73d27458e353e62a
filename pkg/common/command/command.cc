/*
 * Implements a tree of commands in which each parent owns its children and each child points back
 * to its parent. Lookups that depend on position walk up those parent pointers: the command path,
 * the usage template, inherited flags and the output writers. Flag sets are gathered from the tree
 * on request, so flags added later show up at the next call. The order of children is the order of
 * adding, except where a sorted list is asked for.
 */
#include "pkg/common/command/command.h"

#include <algorithm>
#include <cassert>

namespace zembrant::command {

Command::Command(CommandDefinition definition) : definition_(std::move(definition)) {}

std::string_view Command::Name() const {
  std::string_view use = definition_.use;
  // Without a space, find returns npos and substr keeps the whole use line; "run FILE" gives
  // "run".
  return use.substr(0, use.find(' '));
}

bool Command::HasAlias(std::string_view word) const {
  return std::find(definition_.aliases.begin(), definition_.aliases.end(), word) != definition_.aliases.end();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

std::string Command::UseLine() {
  std::string line = parent_ == nullptr ? definition_.use : parent_->CommandPath() + " " + definition_.use;
  // The flags are merged afresh here, and a use line that already places [flags] itself does not
  // get a second one.
  if (definition_.flags_in_use_line && !MergedFlags().empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

UsageTemplate Command::EffectiveUsageTemplate() const {
  // The nearest command with a template of its own decides, starting with this one; kRoot applies
  // when the whole chain inherits.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->definition_.usage_template != UsageTemplate::kInherit) return c->definition_.usage_template;
  }
  return UsageTemplate::kRoot;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  assert(child && child.get() != this);
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Command> Command::RemoveCommand(std::string_view name) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    // Matches the name alone, whereas FindChild also accepts aliases. The caller receives
    // ownership, and the cleared parent makes the removed command a root.
    if ((*it)->Name() == name) {
      std::unique_ptr<Command> removed = std::move(*it);
      children_.erase(it);
      removed->parent_ = nullptr;
      return removed;
    }
  }
  return nullptr;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& child : children_) out.push_back(child.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    // Children are tried in the order they were added, so an earlier child's alias wins over a
    // later child's name.
    if (child->Name() == word || child->HasAlias(word)) return child.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (definition_.hidden) return false;
  // Only a help command directly below the root is left out; one deeper in the tree is treated
  // like any other.
  if (parent_ != nullptr && parent_->parent_ == nullptr && Name() == "help") return false;
  return !IsGroup() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

size_t Command::NameWidth() const {
  size_t width = 0;
  // Hidden children count towards the width too.
  for (const auto& child : children_) width = std::max(width, child->Name().size());
  return width;
}

FlagSet& Command::MergedFlags() {
  // Rebuilt on each call into the same member, so a reference from an earlier call sees the new
  // contents. Own flags go in first, then those of the nearest ancestor outwards.
  merged_ = FlagSet();
  for (const auto& flag : flags_.flags()) merged_.AddShared(flag);
  for (const auto& flag : persistent_.flags()) merged_.AddShared(flag);
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& flag : c->persistent_.flags()) merged_.AddShared(flag);
  }
  return merged_;
}

FlagSet Command::LocalFlags() {
  FlagSet local;
  for (const auto& flag : flags_.flags()) local.AddShared(flag);
  for (const auto& flag : persistent_.flags()) local.AddShared(flag);
  return local;
}

FlagSet Command::InheritedFlags() {
  FlagSet local = LocalFlags();
  FlagSet inherited;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& flag : c->persistent_.flags()) {
      // A local flag hides an inherited one of the same name.
      if (local.Lookup(flag->name()) == nullptr) inherited.AddShared(flag);
    }
  }
  return inherited;
}

void Command::AddHelpFlag() {
  FlagSet& merged = MergedFlags();
  if (merged.Lookup("help") != nullptr) return;
  // The shorthand is given up, not the flag, when h is already taken here or by an ancestor's
  // persistent flag.
  char shorthand = merged.LookupShorthand('h') == nullptr ? 'h' : '\0';
  flags_.AddBool("help", shorthand, false, "help for " + std::string(Name()));
}

void Command::AddVersionFlag() {
  if (definition_.version.empty()) return;
  FlagSet& merged = MergedFlags();
  if (merged.Lookup("version") != nullptr) return;
  char shorthand = merged.LookupShorthand('v') == nullptr ? 'v' : '\0';
  flags_.AddBool("version", shorthand, false, "version for " + std::string(Root().Name()));
}

void Command::Print(std::string_view text) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    // The nearest writer up the chain gets the text; standard output is used when none is set.
    if (c->out_) return c->out_(text);
  }
  FdWriter(1)(text);
}

void Command::PrintError(std::string_view text) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_) return c->err_(text);
  }
  FdWriter(2)(text);
}

void Command::RunStartupHooks() {
  for (auto& hook : hooks_) hook();
}

}  // namespace zembrant::command
