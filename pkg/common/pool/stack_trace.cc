#include "pkg/common/pool/stack_trace.h"

#include "pkg/common/pool/elf_symbols.h"
#include "pkg/common/pool/throw_record.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace zembrant::pool {
namespace {

using internal::kMaxFrames;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The main program shows under the name it was started with, which may be
// relative to a directory since left; its own file is always reachable.
std::string modulePath(const char* name) {
  static const std::string self = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  static const std::string argv0 = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&modulePath), &info) != 0 && info.dli_fname ? info.dli_fname : "";
  }();
  if (!self.empty() && name == argv0) return self;
  return name;
}

// One frame per line: "#3 0x00007f...  Name+0x2a (module)". Functions the
// dynamic symbol table does not name show as module+offset, which addr2line
// resolves against the unstripped binary.
std::string formatFrames(void* const* pcs, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
    Dl_info info{};
    out += fmt::format("#{} 0x{:016x} ", i, pc);
    if (dladdr(pcs[i], &info) != 0 && info.dli_fname != nullptr) {
      if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        out += fmt::format("{}+0x{:x} ({})", demangle(info.dli_sname),
                           pc - reinterpret_cast<uintptr_t>(info.dli_saddr), info.dli_fname);
      } else {
        uint64_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
        ElfSymbol symbol;
        if (LookupElfSymbol(modulePath(info.dli_fname), offset - 1, symbol)) {
          out += fmt::format("{}+0x{:x} ({})", demangle(symbol.name.c_str()), symbol.offset_in_symbol + 1,
                             info.dli_fname);
        } else {
          out += fmt::format("?? ({}+0x{:x})", info.dli_fname, offset);
        }
      }
    } else {
      out += "??";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

void CaptureThrowsOnThisThread(bool on) {
  auto& t_record = internal::ThisThreadRecord();
  t_record.capture = on;
  t_record.thrown = nullptr;
  t_record.frames = 0;
  static thread_local bool warmed = false;
  if (on && !warmed) {
    // The first backtrace() loads the unwinder; do that here rather than in
    // the middle of a throw.
    void* warm[1];
    backtrace(warm, 1);
    warmed = true;
  }
}

std::string ThrowStack(const void* thrown) {
  const auto& t_record = internal::ThisThreadRecord();
  if (t_record.frames == 0) return {};
  if (thrown != nullptr && thrown != t_record.thrown) return {};
  return formatFrames(t_record.pcs, t_record.frames);
}

std::string CurrentStack(int skip) {
  void* pcs[kMaxFrames];
  int count = backtrace(pcs, kMaxFrames);
  int drop = std::min(count, 1 + skip);
  return formatFrames(pcs + drop, count - drop);
}

}  // namespace zembrant::pool
