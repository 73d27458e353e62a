#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zembrant::base {

// Threads that each serve one piece of work (a connection), started with a
// small stack and joined once their work has returned. Joining rather than
// detaching lets the owner wait until every thread is gone: a process that
// exits while a thread is still running its thread-local clean-up (OpenSSL
// frees its per-thread state there) races that clean-up against its own.
class ServingThreads {
 public:
  ServingThreads() = default;
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;
  // Waits for every thread still running; call JoinAll first when that
  // could take long.
  ~ServingThreads();

  // Runs `work` on a new thread with a stack of `stack_size` bytes. Returns
  // 0, or the error number of pthread_create, and then `work` is not run.
  int Start(size_t stack_size, std::function<void()> work);

  // Joins the threads whose work has returned, without waiting for others.
  void JoinEnded();

  // Waits for the work of every thread started to return, then joins them.
  void JoinAll();

 private:
  struct Launch;  // what a new thread is handed
  void ended();  // called by each thread once its work has returned

  std::mutex mu_;
  std::condition_variable ended_cv_;
  size_t running_ = 0;           // guarded by mu_
  std::vector<pthread_t> ended_;  // guarded by mu_
};

}  // namespace zembrant::base
