#pragma once

#include "pkg/common/base/result.h"

// Private network namespaces for the simulated fleet and the tests that run
// servers on port 1337: there every 127.x.y.z address is a distinct host that
// may listen on any port without meeting the machine's other listeners.
namespace zembrant::netns {

// Moves the calling thread (and every thread and process it starts
// afterwards) into a new network namespace with only the loopback interface,
// brought up. Tries a plain network namespace first (root), then one inside a
// new user namespace, which the kernel grants only to a process with no other
// thread. A fresh namespace on every call.
base::Status EnterPrivateNetwork();

// EnterPrivateNetwork for the whole process, done once: later calls return
// the first outcome. For tests, which all share one namespace per process;
// call it before the process starts threads.
base::Status EnterPrivateNetworkOnce();

}  // namespace zembrant::netns
