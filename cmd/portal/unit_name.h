#pragma once

#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::agent {

// The unit a service call means: the name as given when it ends in a unit
// type (".service", ".socket", ".timer", ...), else the name with
// ".service". Anything that is not a plain unit name is refused: empty
// names, characters outside letters, digits and ":-_.\@", a leading dash
// or dot, a template without its instance, more than one "@", names
// longer than systemd's 255 characters.
base::Result<std::string> UnitName(const std::string& name);

}  // namespace zembrant::agent
