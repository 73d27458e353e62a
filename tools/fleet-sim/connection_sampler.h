#pragma once

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// The TCP connections of this network namespace that clients hold open to
// `port` (connecting, established, or closed only by the far end), as the
// kernel's socket table shows them. The table is read in pieces, so while
// clients open and close connections a count can include one that closed
// during the read beside one opened after it; counted while the clients are
// paused it is exact.
base::Result<int> CountOpenConnections(int port);

}  // namespace zembrant::fleetsim
