/*
 * Runs each piece of work on its own joinable thread and keeps the count and handles needed to
 * join it later. Start raises the running count, the thread's last step moves its handle to the
 * ended list, and both joins take handles from there. One mutex guards count and list, while
 * pthread_join runs outside it.
 */
#include "pkg/common/base/serving_threads.h"

#include <memory>
#include <utility>

#include "pkg/common/base/thread_start.h"

namespace zembrant::base {

struct ServingThreads::Launch {
  ServingThreads* owner;
  std::function<void()> work;
};

ServingThreads::~ServingThreads() { JoinAll(); }

void ServingThreads::ended() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_.push_back(pthread_self());
  --running_;
  ended_cv_.notify_all();
}

int ServingThreads::Start(size_t stack_size, std::function<void()> work) {
  auto start = std::make_unique<Launch>(Launch{this, std::move(work)});
  {
    // Counted before the thread exists: quick work could otherwise reach ended() first and take
    // the unsigned count below zero.
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  pthread_t thread;
  int err = StartThread(
      &thread, {.stack_size = stack_size},
      [](void* p) -> void* {
        std::unique_ptr<Launch> s(static_cast<Launch*>(p));
        s->work();
        ServingThreads* owner = s->owner;
        s.reset();  // what the work captured is released before the thread counts as ended
        owner->ended();
        return nullptr;
      },
      start.get());
  if (err == 0) {
    (void)start.release();  // the thread owns it now
    return 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  ended_cv_.notify_all();
  return err;
}

void ServingThreads::JoinEnded() {
  std::vector<pthread_t> ended;
  {
    // Taking the whole list under the lock gives each handle to one caller.
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(ended_);
  }
  for (pthread_t thread : ended) pthread_join(thread, nullptr);
}

void ServingThreads::JoinAll() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    ended_cv_.wait(lock, [this] { return running_ == 0; });
  }
  JoinEnded();
}

}  // namespace zembrant::base
