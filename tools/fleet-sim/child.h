#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// A process this tool started. It gets SIGTERM if this tool dies first, so
// nothing outlives the fleet.
class Child {
 public:
  struct Launch {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::vector<std::string> unset_env;
    std::string stdout_path;  // empty: inherit
    std::string stderr_path;  // empty: inherit
    bool own_process_group = false;
  };
  static base::Result<Child> Spawn(const Launch& launch);

  Child() = default;
  Child(Child&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)), peak_rss_kb_(other.peak_rss_kb_) {
    other.pid_ = -1;
  }
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the process to end and returns its exit status (128 + signal
  // when a signal ended it).
  int Wait();
  // True and the status once it has ended, without blocking.
  bool Poll(int& status);
  // Stops the process (every thread of it), runs `while_stopped`, and lets
  // it go on. False, with the exit status, when it ended instead.
  bool WhileStopped(const std::function<void()>& while_stopped, int& status);
  void Signal(int signal);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // The most memory the process held resident, in KiB, once it has ended
  // (0 before). It counts the copy of this process it was until exec, so it
  // errs high by at most this process's size.
  long peak_rss_kb() const { return peak_rss_kb_; }

 private:
  // waitpid that also keeps the ended process's peak memory.
  pid_t reap(int* raw, int options);

  pid_t pid_ = -1;
  std::string name_;
  long peak_rss_kb_ = 0;
};

}  // namespace zembrant::fleetsim
