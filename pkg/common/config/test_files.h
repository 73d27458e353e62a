#pragma once

// The tests' temporary directory under the name the configuration tests
// knew it by.
#include "tests/support/files.h"

namespace zembrant::config {

using TempDir = testsupport::TempDir;

}  // namespace zembrant::config
