#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zembrant::cryptoutil {

// When one event loop starts its next dial. Dials start as soon as they
// are asked for, up to the loop's share of the connections allowed at once:
// how long the network takes does not slow them. Two things hold them back:
//  - the loop falling behind with its own work (its timers run late, see
//    event::Loop::Lag): the client is short of CPU, and a dial started now
//    would spend its bound waiting on this process, not on the peer. While
//    behind, only a few handshakes run at once, so that the loop still
//    makes progress and catches up;
//  - the receive budget being short (readers wait for it): a new
//    connection would soon wait as well.
// A dial held back has not started: its bound is not running.
class Admission {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kBehind = std::chrono::milliseconds(50);
  static constexpr size_t kHandshakesWhileBehind = 16;

  // `max_open`: the most connections (dialling or open) at once.
  explicit Admission(size_t max_open) : max_open_(max_open == 0 ? 1 : max_open) {}

  // Once per turn of the loop: how late it ran its timers.
  void NoteLag(Duration lag) { behind_ = lag > kBehind; }
  bool Behind() const { return behind_; }

  bool MayStart(bool budget_short) const {
    if (open_ >= max_open_ || budget_short) return false;
    return !behind_ || handshaking_ < kHandshakesWhileBehind;
  }

  void Started() {
    ++open_;
    ++handshaking_;
  }
  void HandshakeEnded() { --handshaking_; }
  void Closed() { --open_; }

  size_t open() const { return open_; }
  size_t handshaking() const { return handshaking_; }

 private:
  const size_t max_open_;
  size_t open_ = 0;
  size_t handshaking_ = 0;
  bool behind_ = false;
};

}  // namespace zembrant::cryptoutil
