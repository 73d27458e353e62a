#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "pkg/common/base/result.h"
#include "pkg/common/base/thread_start.h"

namespace zembrant::rpc {

// A joinable thread with a small stack. Each blocking connection runs one
// of these and tools may hold many connections, so the default 8 MiB
// stacks would reserve far more address space than the work needs.
class SmallThread {
 public:
  static constexpr size_t kStackSize = base::StackSize(128 << 10, 1 << 20);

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
