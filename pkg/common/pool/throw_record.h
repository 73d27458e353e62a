#pragma once

// Shared between the throw hook and the stack-trace formatter only. Kept free
// of C++ library headers: the hook's file must not see the compiler's own
// declaration of the runtime's throw entry.

namespace zembrant::pool::internal {

inline constexpr int kMaxFrames = 64;

// The stack at the latest throw on one thread.
struct ThrowRecord {
  bool capture;        // record throws on this thread
  const void* thrown;  // the exception object of the recorded throw
  int frames;
  void* pcs[kMaxFrames];
};

// The calling thread's record; defined beside the hook so that using it links
// the hook in.
ThrowRecord& ThisThreadRecord();

}  // namespace zembrant::pool::internal
