#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zembrant::agent {

// How a command ended.
struct CommandOutcome {
  enum class End { kExited, kSignalled, kTimedOut, kNotStarted } end = End::kExited;
  int code = 0;           // exit status, or signal number
  std::string error;      // why it could not start
  std::string output;     // standard output and error together, at most the bound
  size_t dropped = 0;     // output bytes beyond the bound, not kept
  std::string tail;       // the last bytes of the output (kept even past the bound)

  bool Succeeded() const { return end == End::kExited && code == 0; }
};

struct CommandLimits {
  std::chrono::milliseconds timeout{8000};
  size_t max_output = 1 << 20;
  size_t tail = 2048;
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
