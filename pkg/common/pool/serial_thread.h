#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/pool/task.h"

namespace zembrant::pool {

// One thread that runs the steps handed to it, one after another in the
// order they came: the place for the steps of tasks that may block (a log
// line to a terminal nobody reads, a file on a slow disk) so that they do
// not hold up an event loop. Steps handed over while it is busy wait in its
// queue and are taken together, without a wake-up each.
class SerialThread {
 public:
  static base::Result<std::unique_ptr<SerialThread>> Start(const char* name);
  // Runs what was handed over before, then ends the thread.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Any thread; also from a step.
  void Run(std::move_only_function<void()> step);
  // Hands steps to this thread; valid while it lives.
  const Executor& executor() const { return executor_; }

 private:
  SerialThread();
  static void* threadMain(void* arg);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::move_only_function<void()>> steps_;  // guarded by mu_
  bool waiting_ = false;                                 // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  pthread_t thread_{};
  bool started_ = false;
  Executor executor_;
};

}  // namespace zembrant::pool
