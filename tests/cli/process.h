#pragma once

#include <chrono>
#include <string>
#include <vector>

// Runs a program to its end for the end-to-end tests, with exactly the given
// environment, capturing both outputs.
namespace zembrant::testing {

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
  std::chrono::milliseconds timeout{20000};
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// The directory holding the built executables.
std::string BinDir();

}  // namespace zembrant::testing
