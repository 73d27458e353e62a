// Every C++ throw in the process enters the runtime through __cxa_throw. This
// definition in the executable takes precedence over the runtime's own, which
// it then calls. Recording is a bounded copy of return addresses into a
// thread-local buffer, and happens only on threads that asked for it.

#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>

#include "pkg/common/pool/throw_record.h"

namespace zembrant::pool::internal {
namespace {
thread_local ThrowRecord t_record = {false, nullptr, 0, {}};
}  // namespace

ThrowRecord& ThisThreadRecord() { return t_record; }

}  // namespace zembrant::pool::internal

// NOLINTNEXTLINE(bugprone-reserved-identifier): interposes the C++ runtime's own
extern "C" void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& record = zembrant::pool::internal::t_record;
  if (record.capture) {
    int count = backtrace(record.pcs, zembrant::pool::internal::kMaxFrames);
    // Drop this function's own frame: the trace starts at the thrower.
    for (int i = 1; i < count; ++i) record.pcs[i - 1] = record.pcs[i];
    record.frames = count > 0 ? count - 1 : 0;
    record.thrown = thrown;
  }
  if (real == nullptr) abort();
  real(thrown, type, destroy);
  __builtin_unreachable();
}
