#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::command {

// What a flag's value may be. A whole-number flag keeps its value as the
// text given, once it has been checked to be one.
enum class FlagType { kText, kBool, kInt };

// One command-line flag: a text, boolean or whole-number value with its
// default, help text and changed mark. The value and the mark are written
// only while the command line is parsed.
class Flag {
 public:
  Flag(std::string name, char shorthand, bool is_bool, std::string default_text, std::string help);
  Flag(std::string name, char shorthand, FlagType type, std::string default_text, std::string help);

  const std::string& name() const { return name_; }
  // The one-letter shorthand, or '\0' when the flag has none.
  char shorthand() const { return shorthand_; }
  bool is_bool() const { return type_ == FlagType::kBool; }
  FlagType type() const { return type_; }
  // Set once the command line gives the flag, even with its default value.
  bool changed() const { return changed_; }
  // The current value; "true"/"false" for a boolean flag.
  const std::string& value_text() const { return value_; }
  const std::string& default_text() const { return default_; }
  const std::string& help() const { return help_; }
  bool bool_value() const { return value_ == "true"; }

  // What shell completion offers for the flag's value: a fixed list of
  // words, or the shell's own file names. A flag with neither gets nothing.
  void SetValueChoices(std::vector<std::string> choices) { choices_ = std::move(choices); }
  const std::vector<std::string>& value_choices() const { return choices_; }
  void SetCompletesFiles(bool files) { completes_files_ = files; }
  bool completes_files() const { return completes_files_; }

  // Parses and stores `value` and sets the changed mark. A boolean flag
  // accepts only the spellings of ParseBool, a whole-number flag only what
  // ParseInt takes; a failure leaves it unchanged.
  base::Status Set(std::string_view value);

  // The word of shorthand letters the current value was cut from, such as
  // "-la" for the value "a"; empty when the value came any other way. A
  // value glued to its letter is often a mistake (`run ls -la` sets the
  // level to "a"), which error messages can point out.
  const std::string& cluster() const { return cluster_; }
  base::Status SetFromCluster(std::string_view value, std::string_view word);

 private:
  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string default_;
  std::string help_;
  std::string value_;
  bool changed_ = false;
  std::string cluster_;
  std::vector<std::string> choices_;
  bool completes_files_ = false;
};

// "1", "t", "T", "TRUE", "true", "True" and the matching false words.
base::Result<bool> ParseBool(std::string_view text);

// A decimal whole number, optionally signed, that fits 64 bits.
base::Result<int64_t> ParseInt(std::string_view text);

// Flags by long name and shorthand, in the order they were added. Sets may
// share flag records: a command's merged set holds the same records as the
// persistent sets of its ancestors.
class FlagSet {
 public:
  // Defining a name or shorthand twice is a programming error (asserted).
  Flag& AddText(std::string name, char shorthand, std::string default_value, std::string help);
  Flag& AddBool(std::string name, char shorthand, bool default_value, std::string help);
  Flag& AddInt(std::string name, char shorthand, int64_t default_value, std::string help);
  // Adds a shared record unless the set already has a flag of that name.
  // A shorthand that is already taken is not indexed for the newcomer.
  void AddShared(const std::shared_ptr<Flag>& flag);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char letter) const;
  bool empty() const { return flags_.empty(); }
  const std::vector<std::shared_ptr<Flag>>& flags() const { return flags_; }
  // The flags in ascending byte order of their long names.
  std::vector<const Flag*> Sorted() const;

 private:
  Flag& add(std::shared_ptr<Flag> flag);

  std::vector<std::shared_ptr<Flag>> flags_;
};

// Parses `args` against `flags`: flags and positional arguments may be mixed,
// a lone "--" ends flag parsing. Returns the positional arguments in order
// (everything after "--" included), or the first error.
base::Result<std::vector<std::string>> ParseFlags(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace zembrant::command
