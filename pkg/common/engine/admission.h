#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zembrant::engine {

// When one event loop starts its next dial. Dials start as soon as they
// are asked for, up to the connections allowed at once over all loops (a
// count the loops share): how long the network takes does not slow them.
// Two things hold them back:
//  - the loop falling behind with its own work (its timers run late, see
//    event::Loop::Lag): the client is short of CPU, and a dial started now
//    would spend its bound waiting on this process, not on the peer. While
//    behind, only a few handshakes run at once, so that the loop still
//    makes progress and catches up;
//  - the receive budget being short (readers wait for it): a new
//    connection would soon wait as well.
// Between two measurements of its lag a loop starts at most kStartsPerPulse
// dials, so that a loop that has not yet shown it keeps up does not take on
// a thousand handshakes at once: each holds some 40 KB of TLS state until
// it ends, and on a busy core they would all wait for it together. At one
// measurement per 10 ms that still allows far more dials a second than one
// core can complete handshakes for.
// A dial held back has not started: its bound is not running.
class Admission {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kBehind = std::chrono::milliseconds(50);
  static constexpr size_t kHandshakesWhileBehind = 64;
  static constexpr size_t kStartsPerPulse = 256;

  // `open_all`: the connections (dialling or open) of every loop, of which
  // at most `max_open` at once.
  Admission(std::atomic<size_t>& open_all, size_t max_open) : open_all_(open_all), max_open_(max_open) {}

  // Once per turn of the loop: how late it ran its timers.
  void NoteLag(Duration lag) {
    behind_ = lag > kBehind;
    started_since_lag_ = 0;
  }
  bool Behind() const { return behind_; }

  // Counts a dial as started when it may start.
  bool TryStart(bool budget_short) {
    if (budget_short || started_since_lag_ >= kStartsPerPulse) return false;
    if (behind_ && handshaking_ >= kHandshakesWhileBehind) return false;
    size_t open = open_all_.load(std::memory_order_relaxed);
    do {
      if (open >= max_open_) return false;
    } while (!open_all_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    ++open_;
    ++handshaking_;
    ++started_since_lag_;
    return true;
  }
  // A started dial that got no socket after all.
  void StartFailed() {
    HandshakeEnded();
    Closed();
  }
  void HandshakeEnded() { --handshaking_; }
  void Closed() {
    --open_;
    open_all_.fetch_sub(1, std::memory_order_relaxed);
  }

  size_t open() const { return open_; }
  size_t handshaking() const { return handshaking_; }

 private:
  std::atomic<size_t>& open_all_;
  const size_t max_open_;
  size_t open_ = 0;  // this loop's
  size_t handshaking_ = 0;
  size_t started_since_lag_ = 0;
  bool behind_ = false;
};

}  // namespace zembrant::engine
