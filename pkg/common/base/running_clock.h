#pragma once

#include <chrono>

namespace zembrant::base {

// Time less the time this process was seen not running: stopped (SIGSTOP,
// Ctrl-Z), asleep with its machine, or starved by the machine. Bounds that
// a peer must meet (a dial, a call's deadline) run on it, so that the
// tool's own pause is never taken for a slow peer.
//
// A heartbeat thread, started by StartHeartbeat, beats every 50 ms.
// Whoever reads the clock and finds the last beat more than a second old
// (the heartbeat itself or any other thread, whichever runs first after
// the process continues) claims the time beyond that second as stopped,
// once, before it returns; so no reading taken after a stop has ended
// still counts the stop. Up to a second of a stop counts as running time,
// which keeps the clock from ever going back.
//
// A duration on this clock is a real duration while the process runs, so
// it can be handed to poll or epoll_wait as it is. Meets the Clock
// requirements of <chrono>; thread-safe. Its epoch is not the steady
// clock's.
struct RunningClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RunningClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Starts the heartbeat, once; later calls do nothing. Until then, and
  // when no thread can be had for it, the clock claims nothing: it is boot
  // time, so that a process with no peer to be fair to (a server) keeps no
  // thread waking twenty times a second for it.
  static void StartHeartbeat() noexcept;

  // The stopped time claimed up to now: when it grew during some work, the
  // process was stopped while that work was under way.
  static duration Stopped() noexcept;

  // Tests: makes the time this clock reads jump ahead by `gap`
  // with no beat in between, as a stop of that length would.
  static void SkipForTest(duration gap) noexcept;
};

}  // namespace zembrant::base
