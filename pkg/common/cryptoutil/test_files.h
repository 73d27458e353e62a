#pragma once

// The tests' temporary directory under the name the TLS tests knew it by.
#include "tests/support/files.h"

namespace zembrant::cryptoutil {

using TempDir = testsupport::TempDir;

}  // namespace zembrant::cryptoutil
