#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Programs run by the tests: to their end with both outputs captured, or
// left running in the background until the test stops them.
namespace zembrant::testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;   // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if any
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> env = {};  // "NAME=value"; nothing else is inherited
  std::string input = {};             // written to standard input, then closed
  bool close_stdout_early = false;  // the reader of standard output goes away at once
  std::chrono::milliseconds timeout{20000};  // then the program is killed
  std::string directory = {};       // the working directory; empty keeps this process's
};

// Runs argv[0] (a path, not searched for) to its end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// The directory holding the built executables (ZEMBRANT_BIN, which ctest
// sets, else "bin").
std::string BinDir();
// The built executable `name`.
std::string Executable(const std::string& name);

// A program started in the background, stopped with SIGTERM at the latest
// when this object goes.
class BackgroundProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env = {};  // set on top of this process's environment
    std::string stdout_path = {};  // truncated and written; empty keeps this process's
    std::string stderr_path = {};
  };

  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv[0] (a path); false, with the reason in `why`, when it could
  // not be started. One program at a time.
  bool Start(const std::vector<std::string>& argv, const Options& options, std::string* why = nullptr);
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits: the wait status, or -1 when nothing was running.
  int Stop();

 private:
  pid_t pid_ = -1;
};

// Asks `ready` every 10 ms until it says yes (true) or `limit` has passed
// (false).
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zembrant::testsupport
