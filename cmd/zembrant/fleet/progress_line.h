#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/zembrant/fleet/run_tally.h"

namespace zembrant::fleet {

// One line on a terminal that shows how far a fleet command has got: hosts
// done of all, how many succeeded and failed, and the time since the start.
// Redrawn in place (a carriage return and blanks over what was there, no
// escape sequences) by a thread of its own, and erased when it stops. It is
// the one piece of output that does not go through the logger: it is not a
// record of anything and leaves nothing behind.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // True when the line is wanted: standard error is a terminal and the log
  // lines go elsewhere (`zembrant run ... > out.log`), so they never mix.
  static bool Wanted(int log_fd);

  // Starts drawing on `fd` at once and then every `interval`.
  ProgressLine(const RunTally& tally, int fd, std::chrono::steady_clock::time_point start,
               std::chrono::milliseconds interval = kRedrawInterval);
  // Stops the thread and erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // "12/1000 hosts done, 11 ok, 1 failed, 2.5s"
  static std::string Text(const RunTally& tally, std::chrono::steady_clock::duration elapsed);

 private:
  void loop();
  void draw(const std::string& full);

  const RunTally& tally_;
  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::milliseconds interval_;
  size_t drawn_ = 0;  // columns of the line on the terminal; only the thread touches it
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zembrant::fleet
