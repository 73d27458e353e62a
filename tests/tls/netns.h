#pragma once

#include <string>

namespace zembrant::tlstest {

// Moves this process into a private network namespace of its own, with
// the loopback interface up, where every 127.x.y.z address is a separate
// host on port 1337. Done once per process, before any thread starts;
// later calls return the first outcome. False (with the reason) when the
// system does not allow it; the caller should skip its tests.
bool EnterPrivateNetwork(std::string* why);

}  // namespace zembrant::tlstest
