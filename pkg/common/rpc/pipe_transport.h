#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Two connected in-memory transports. Each Write becomes one chunk and a
// Read never returns bytes of two chunks, so the reading side sees the
// writer's write boundaries. A writer blocks while the other side holds
// `capacity` bytes unread (a larger chunk is taken once the queue is empty).
//
// Close on one end makes that end's blocked and later Read and Write fail
// with "transport closed"; the other end reads what was written before and
// then "EOF", and its writes fail with "broken pipe".
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewPipe(
    size_t capacity = 1 << 20);

inline constexpr const char* kTransportClosed = "transport closed";
inline constexpr const char* kBrokenPipe = "broken pipe";

}  // namespace zembrant::rpc
