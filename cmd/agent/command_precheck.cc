#include "cmd/agent/command_precheck.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "cmd/agent/audit.h"
#include "pkg/common/base/text.h"

namespace zembrant::agent {
namespace {

bool readVarint(std::string_view& in, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    out |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<CommandShape> ScanCommandRequest(std::string_view request) {
  // Decoding skips an unknown field that is a group, however nested, and
  // fails on an end that matches no start; fields inside a group are not
  // the request's own. Deeper than decoding's recursion limit, it fails too.
  constexpr size_t kMaxGroupDepth = 100;
  std::string_view in = request;
  CommandShape shape;
  std::vector<uint64_t> groups;  // the field numbers of the groups open
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!readVarint(in, tag)) return std::nullopt;
    const uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!readVarint(in, ignored)) return std::nullopt;
        break;
      }
      case 1:
      case 5: {
        size_t width = (tag & 7) == 1 ? 8 : 4;
        if (in.size() < width) return std::nullopt;
        in.remove_prefix(width);
        break;
      }
      case 2: {
        uint64_t length = 0;
        if (!readVarint(in, length) || length > in.size()) return std::nullopt;
        std::string_view value = in.substr(0, length);
        in.remove_prefix(length);
        if (!groups.empty()) break;
        if (field == 1) {
          shape.name = value;  // the last one wins, as in decoding
        } else if (field == 2) {
          ++shape.args;
          shape.arg_bytes += value.size() + 1;
          shape.longest_arg = std::max(shape.longest_arg, value.size());
          shape.has_nul = shape.has_nul || value.find('\0') != std::string_view::npos;
          shape.bad_utf8 = shape.bad_utf8 || !base::IsValidUtf8(value);
        }
        break;
      }
      case 3:
        if (field == 0 || groups.size() == kMaxGroupDepth) return std::nullopt;
        groups.push_back(field);
        continue;
      case 4:
        if (groups.empty() || groups.back() != field) return std::nullopt;
        groups.pop_back();
        continue;
      default:
        return std::nullopt;  // wire types 6 and 7: decoding fails
    }
    if (field == 0) return std::nullopt;
  }
  if (!groups.empty()) return std::nullopt;
  shape.has_nul = shape.has_nul || shape.name.find('\0') != std::string_view::npos;
  return shape;
}

bool ExceedsExecLimits(const CommandShape& shape) {
  // The kernel takes the strings and pointers of the arguments and the
  // environment within a quarter of the stack limit (at most 6 MiB, at
  // least 128 KiB), and no single string longer than 32 pages.
  constexpr size_t kMost = 6 << 20, kLeast = 128 << 10;
  size_t limit = kMost;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    limit = std::clamp<size_t>(stack.rlim_cur / 4, kLeast, kMost);
  }
  long page = ::sysconf(_SC_PAGESIZE);
  size_t longest = static_cast<size_t>(page > 0 ? page : 4096) * 32;
  if (shape.longest_arg >= longest || shape.name.size() >= longest) return true;
  size_t pointers = (shape.args + 1) * sizeof(char*);
  return pointers >= limit || shape.arg_bytes + shape.name.size() + 1 > limit - pointers;
}

std::optional<CallResult> CheckCommandBeforeDecoding(std::string_view request, const Options& options) {
  auto shape = ScanCommandRequest(request);
  // Empty names, NUL bytes and bad UTF-8 are refused by decoding, with its
  // own reasons.
  if (!shape || shape->name.empty() || shape->has_nul || shape->bad_utf8 || !base::IsValidUtf8(shape->name)) {
    return std::nullopt;
  }
  CallResult r;
  r.method = "RunCommand";
  // Cut as the decoded summary's name is; the arguments are listed only
  // once decoded.
  r.summary = QuoteCut(shape->name, 256) + fmt::format(" args={}", shape->args);
  const std::string name(shape->name);
  if (!options.allowed_commands.empty() &&
      std::find(options.allowed_commands.begin(), options.allowed_commands.end(), name) ==
          options.allowed_commands.end()) {
    r.error = fmt::format("command {} is not allowed on this host", base::Quote(name));
    r.outcome = "refused: command not allowed";
    return r;
  }
  // With arguments audited the request is decoded so that its line can
  // list them; starting it then fails the same way.
  if (!options.audit_arguments && ExceedsExecLimits(*shape)) {
    // What starting it would have answered.
    const char* why = std::strerror(E2BIG);
    r.error = fmt::format("command {} could not be started: {}", base::Quote(name), why);
    r.outcome = std::string("error: not started: ") + why;
    return r;
  }
  return std::nullopt;
}

}  // namespace zembrant::agent
