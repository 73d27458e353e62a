#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::cli {

// The user's home directory: HOME when set and not empty, else the user
// database's entry for the current user, else what "cd && pwd" prints in sh.
// Computed once per process; failing, the tool cannot start.
base::Result<std::string> HomeDirectory();

// The home directory where credentials may be looked for: HomeDirectory(),
// but empty when only the shell named it. Without HOME and a user database
// entry, sh's cd stays where it is, and a credentials file must not be taken
// from whatever directory the tool was started in.
std::string CredentialsHomeDirectory();

// The three sources, replaceable in tests.
struct HomeSources {
  std::function<std::optional<std::string>()> environment;  // HOME, if set
  std::function<std::string()> user_database;               // empty when unknown
  std::function<base::Result<std::string>()> shell;         // the output of sh -c "cd && pwd"
};
HomeSources SystemHomeSources();
struct FoundHome {
  std::string path;
  bool from_shell = false;  // neither HOME nor the user database had one
};
base::Result<FoundHome> FindHomeDirectory(const HomeSources& sources);
base::Result<std::string> LookupHomeDirectory(const HomeSources& sources);

// Joins path elements with "/" and cleans the result lexically: doubled and
// trailing separators, "." elements and ".." after a name disappear.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace zembrant::cli
