#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/config/store.h"

namespace zembrant::cli {

// Whether fleet.strict is on for the command line `args` (the process
// arguments after the program name), found without the configuration step:
// parsing may have stopped at a word before that step ran. The flag is read
// from the words before a lone "--" (skipping the values of flags that take
// one), then the environment, then the file that --config / -c names (or
// `default_file`), each in the store's order; a file that cannot be read
// counts as none. Touches no shared state: no log line, no default store.
bool StrictRequested(const std::vector<std::string>& args, std::string_view default_file,
                     const config::EnvironmentLookup& environment = {});

}  // namespace zembrant::cli
