#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "cmd/agent/calls.h"
#include "cmd/agent/options.h"

namespace zembrant::agent {

// What a RunCommand request asks for, read from its encoding without
// decoding it: decoding a request of millions of empty arguments costs a
// hundred times its size.
struct CommandShape {
  std::string_view name;
  size_t args = 0;
  size_t arg_bytes = 0;    // every argument with its terminating NUL
  size_t longest_arg = 0;
  bool has_nul = false;    // in the name or an argument
  bool bad_utf8 = false;   // in an argument
};

// Nothing when the encoding is not a well-formed CommandRequest (decoding
// then says why).
std::optional<CommandShape> ScanCommandRequest(std::string_view request);

// The answer to a RunCommand request that is settled before its arguments
// are decoded: a command not on the allow-list, or arguments the system
// cannot pass to a program (answered as the start of the program would
// fail). Nothing when the request must be decoded.
std::optional<CallResult> CheckCommandBeforeDecoding(std::string_view request, const Options& options);

// Whether a program with this name and arguments exceeds what exec takes
// under the current stack limit, whatever the environment.
bool ExceedsExecLimits(const CommandShape& shape);

}  // namespace zembrant::agent
