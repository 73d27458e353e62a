#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/config/value.h"

namespace zembrant::config {

// How the store sees one bound flag.
struct FlagBinding {
  std::function<bool()> changed;       // the flag's changed mark
  std::function<std::string()> value;  // current value as text ("true"/"false" for booleans)
  bool is_bool = false;
};

// Looks up one environment variable by its exact name; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Settings behind dotted, case-insensitive keys. A key is looked up in this
// order, the first source that has it giving the value:
//   1. its bound flag, when the flag was given on the command line;
//   2. the environment variable named by the whole key in upper case, dots
//      and dashes kept (GCP.PROJECTID), when the environment lookup is on
//      and the variable is not empty;
//   3. the file values, where at each level the longest run of remaining
//      segments joined by "." is tried as a key first ("gcp.projectid" at
//      the top, then "gcp" and inside it "projectid");
//   4. the bound flag's default, or the default given with SetDefault.
// A key is absent, without falling back to later sources, when a leading
// part of its path is a plain value: a non-empty environment variable for a
// leading segment (GCP for gcp.projectid), or a file value that is not a
// table (`gcp = "x"`, or an HCL block, which reads as a list).
//
// Filled once on the main thread before any concurrent work, read only
// afterwards; no lock.
class Store {
 public:
  Store();

  // Done once by Execute, after the flags exist.
  void Bind(std::string key, FlagBinding flag);
  // A default for a key without a flag (gcp.endpoint has one).
  void SetDefault(std::string key, std::string value);
  // A key the tool reads that has neither a flag nor a default
  // (gcp.projectid), so that UnreadFileKeys does not report it.
  void Declare(std::string key);
  void EnableEnvironment();
  // Replaces getenv, for tests.
  void SetEnvironment(EnvironmentLookup lookup);
  // The configuration file in use; empty names none.
  void SetFile(std::string path);
  // Reads the file in use into the file values. On any failure the store
  // keeps no file values and the error says why.
  base::Status ReadFile();

  // The key's value as text; empty when no source has it.
  std::string ReadText(std::string_view key) const;
  // The key's value as a boolean; false when no source has it.
  bool ReadBool(std::string_view key) const;
  // ReadBool for a key whose every value must be a boolean: an environment
  // or file value that is not one of ParseBool's spellings (nor a file's
  // own boolean, nor 0 or 1 in the YAML and HCL files where those read as
  // booleans) is an error naming the key, the source and the value.
  base::Result<bool> ReadCheckedBool(std::string_view key) const;
  const std::string& FileInUse() const { return file_; }

  // The keys of the file values that no bound, defaulted or declared key
  // reads, dotted and lower-cased, in the file tree's order: a misspelt key
  // (gcp.projetid), each key of a section nothing reads ([tsl] with ca gives
  // tsl.ca; an empty one gives tsl), a plain value that hides the keys below
  // it (gcp = "x"). Empty when no file was read.
  std::vector<std::string> UnreadFileKeys() const;

 private:
  enum class Source { kFlag, kEnvironment, kFile, kDefault };
  // One source's answer for a key: a text (flag, environment, default) or
  // a file value.
  struct Found {
    std::string text;
    const Value* value = nullptr;
    Source source = Source::kDefault;
  };
  std::optional<Found> find(std::string_view key) const;

  std::map<std::string, FlagBinding, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> defaults_;
  std::set<std::string, std::less<>> declared_;
  bool environment_on_ = false;
  EnvironmentLookup environment_;
  std::string file_;
  std::optional<Value> file_values_;
};

// The environment variable the store reads for `key`: the whole key in upper
// case, dots and dashes kept (GCP.PROJECTID for gcp.projectid).
std::string EnvironmentName(std::string_view key);

// The process-wide store.
Store& Default();

}  // namespace zembrant::config
