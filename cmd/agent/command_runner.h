#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zembrant::agent {

// How a command ended.
struct CommandOutcome {
  // kCut: stopped from outside through its CommandCut (the agent stopping).
  enum class End { kExited, kSignalled, kTimedOut, kNotStarted, kCut } end = End::kExited;
  int code = 0;           // exit status, or signal number
  std::string error;      // why it could not start, or why it was cut
  std::string output;     // standard output and error together, at most the bound
  size_t dropped = 0;     // output bytes beyond the bound, not kept
  std::string tail;       // the last bytes of the output (kept even past the bound)

  bool Succeeded() const { return end == End::kExited && code == 0; }
};

// Lets another thread end a command before its bound: Cut() kills the
// command's whole process group at once (or keeps it from starting when it
// has not started yet), and the outcome then ends kCut with the reason.
// One per command; thread-safe; it must outlive the run it is given to.
class CommandCut {
 public:
  // Idempotent: the first reason stays.
  void Cut(const std::string& reason);
  bool WasCut() const;
  std::string Reason() const;

 private:
  friend class RunningCommand;
  // False when already cut: the command must not start.
  bool attach(pid_t group);
  void detach();

  mutable std::mutex mu_;
  bool cut_ = false;      // guarded by mu_
  std::string reason_;    // guarded by mu_
  // The running command's process group; its leader is not reaped while it
  // is set, so the number cannot name another group.
  pid_t group_ = -1;      // guarded by mu_
};

struct CommandLimits {
  std::chrono::milliseconds timeout{8000};
  size_t max_output = 1 << 20;
  size_t tail = 2048;
  CommandCut* cut = nullptr;  // optional
};

// Runs `name` (looked up in PATH unless it holds a slash) with `args`
// directly, without a shell, in a process group of its own, with standard
// input from /dev/null and standard output and error into one pipe. When
// the time runs out the whole process group is killed. Output is read
// while the command runs, so a chatty command never blocks on a full pipe.
// Safe to call from several threads at once.
CommandOutcome RunCommandLine(const std::string& name, const std::vector<std::string>& args,
                              const CommandLimits& limits);

}  // namespace zembrant::agent
