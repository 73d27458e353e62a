#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrant::fanout {

// The descriptors a fan-out with `connections` open at once needs: one per
// connection, those open now, and a margin for the process's own use.
uint64_t OpenFilesNeeded(size_t connections);

}  // namespace zembrant::fanout
