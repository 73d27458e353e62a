#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::cli {

// The user's home directory: HOME when set and not empty, else the user
// database's entry for the current user, else what "cd && pwd" prints in sh.
// Computed once per process.
base::Result<std::string> HomeDirectory();

// The three sources, replaceable in tests.
struct HomeSources {
  std::function<std::optional<std::string>()> environment;  // HOME, if set
  std::function<std::string()> user_database;               // empty when unknown
  std::function<base::Result<std::string>()> shell;         // the output of sh -c "cd && pwd"
};
HomeSources SystemHomeSources();
base::Result<std::string> LookupHomeDirectory(const HomeSources& sources);

// Joins path elements with "/" and cleans the result lexically: doubled and
// trailing separators, "." elements and ".." after a name disappear.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace zembrant::cli
