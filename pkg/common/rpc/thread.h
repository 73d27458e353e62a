#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "pkg/common/base/result.h"

namespace zembrant::rpc {

// A joinable thread with a small stack. Each blocking connection runs one
// of these and tools may hold many connections, so the default 8 MiB
// stacks would reserve far more address space than the work needs.
class SmallThread {
 public:
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kStackSize = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  static constexpr size_t kStackSize = 1 << 20;
#else
  static constexpr size_t kStackSize = 128 << 10;
#endif
#else
  static constexpr size_t kStackSize = 128 << 10;
#endif

  SmallThread() = default;
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  // The thread must have been joined.
  ~SmallThread();

  base::Status Start(std::function<void()> body, size_t stack_size = kStackSize);
  void Join();

 private:
  static void* run(void* arg);

  pthread_t thread_{};
  bool started_ = false;
  std::function<void()> body_;
};

}  // namespace zembrant::rpc
