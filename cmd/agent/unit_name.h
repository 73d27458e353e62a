#pragma once

#include <string>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::agent {

// The unit a service call means: the name as given when it ends in a unit
// type (".service", ".socket", ".timer", ...), else the name with
// ".service". Anything that is not a plain unit name is refused: empty
// names, characters outside letters, digits and ":-_.\@", a leading dash
// or dot, a template without its instance, more than one "@", names
// longer than systemd's 255 characters.
base::Result<std::string> UnitName(const std::string& name);

// Whether a service call may act on `unit` (a full unit name from
// UnitName). With no patterns, only ".service" units; else only units that
// match one of `patterns` (shell wildcards "*", "?" and "[...]" over the
// whole unit name; a pattern without a unit type means PATTERN.service, so
// "web-*" is "web-*.service" and a target needs e.g. "*.target").
bool ServiceAllowed(const std::string& unit, const std::vector<std::string>& patterns);

// The pattern `pattern` stands for (with ".service" added when it names no
// unit type), or an error when it can never match a unit name.
base::Result<std::string> ServicePattern(const std::string& pattern);

}  // namespace zembrant::agent
