#pragma once

#include <memory>

#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// A transport over a connected stream socket, such as a socket pair in a
// test. Takes ownership of `fd`. Close shuts the
// socket down, which wakes a blocked Read or Write, and the descriptor is
// released when the transport is destroyed.
std::unique_ptr<Transport> NewFdTransport(int fd);

}  // namespace zembrant::rpc
