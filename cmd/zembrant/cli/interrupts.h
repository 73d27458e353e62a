#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zembrant::cli {

// Interrupts, for a fleet command that must never leave a host contacted
// without its line.
//
// SIGINT and SIGTERM are taken by a thread of its own. Until a run claims
// them, an interrupt ends the process at once: no agent has been contacted.
// While a run holds its claim (its hosts are being contacted) the first one
// is recorded for the run, which then starts no further host, lets the
// tasks in flight end (each within its own bounds) and log their lines, and
// ends with 128 + the signal's number; a second interrupt ends the process
// at once. The process never ends in the middle of a log line.
class Interrupts {
 public:
  // Blocks the two signals and starts the thread that takes them. Made
  // once at start-up, before any other thread exists, so that every thread
  // inherits the mask. Without a thread the signals keep their default
  // action.
  Interrupts();
  // Stops the thread; the signals stay blocked.
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // From here until Release, the first interrupt's number goes to `first`
  // (which must stay valid until then) instead of ending the process.
  void Claim(std::atomic<int>& first);
  // Returns once no interrupt is being recorded in the claimed slot.
  void Release();

 private:
  void take();

  std::mutex mu_;  // orders a claim or a release against an interrupt
  std::atomic<int>* claimed_ = nullptr;  // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  std::thread taker_;
};

}  // namespace zembrant::cli
