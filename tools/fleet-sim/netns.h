#pragma once

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// Moves the calling process (and every process it starts afterwards) into a
// network namespace of its own with only the loopback interface, brought up.
// There every 127.x.y.z address is a distinct host that may listen on any
// port without meeting the machine's other listeners. Tries a plain network
// namespace first (root), then one inside a new user namespace. Must be
// called before any other thread exists.
base::Status EnterPrivateNetwork();

// Brings the loopback interface of the current namespace up.
base::Status BringLoopbackUp();

}  // namespace zembrant::fleetsim
