#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

struct DelayOptions {
  std::chrono::milliseconds rtt{0};
  // Each packet is held up to this much longer, at random (order is kept).
  std::chrono::milliseconds jitter{0};
  int port = 1337;
};

// A network between the clients and the agents of this network namespace:
// every TCP packet of a local socket to or from `port` is held for half the
// round trip before it arrives (SYN and SYN-ACK included), so a connection
// takes one round trip and a TLS handshake two, as over a real network.
//
// Policy routing sends those packets (and only those) to a TUN device, from
// which a thread reads each one and writes it back after the delay, in the
// order they came: back in, the kernel delivers it as if it had come from
// another machine. Needs CAP_NET_ADMIN in the namespace, which should be a
// private one (netns::EnterPrivateNetwork): the routing of the whole
// namespace changes, and `ip` (iproute2) must be installed.
class DelayLine {
 public:
  static base::Result<std::unique_ptr<DelayLine>> Start(DelayOptions options);
  // Stops holding packets and gives the namespace its routing back.
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

 private:
  DelayLine(DelayOptions options, int tun_fd, int stop_fd);
  void readPackets();
  void writePackets();

  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::string packet;
  };

  const DelayOptions options_;
  const int tun_fd_;
  const int stop_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> held_;  // guarded by mu_, in order of arrival and due time
  bool stop_ = false;      // guarded by mu_
  std::mt19937 random_{1337};
  Clock::time_point last_due_{};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace zembrant::fleetsim
