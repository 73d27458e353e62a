#pragma once

#include <pthread.h>

#include <cstddef>

namespace zembrant::base {

// Sanitizers make frames several times larger, so a stack sized for a
// plain build would overflow under them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A stack of `plain` bytes, or of `sanitized` bytes under a sanitizer.
constexpr size_t StackSize(size_t plain, size_t sanitized) { return kSanitizedBuild ? sanitized : plain; }

struct ThreadOptions {
  size_t stack_size = 0;  // 0: the system's default
  // The thread starts with every signal blocked, so that no signal meant
  // for the process is handled on it.
  bool block_signals = false;
  bool detached = false;
  // Shown by ps, top and debuggers; at most 15 characters, and a string
  // that outlives the thread (a literal).
  const char* name = nullptr;
};

// Starts `entry(arg)` on a new thread. Returns 0, or the error number of
// pthread_create: the thread did not start and `entry` does not run.
int StartThread(pthread_t* thread, const ThreadOptions& options, void* (*entry)(void*), void* arg);

}  // namespace zembrant::base
