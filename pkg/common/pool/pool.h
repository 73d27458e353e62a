#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/base/thread_start.h"

namespace zembrant::pool {

inline constexpr size_t kDefaultMaxWorkers = 1000;
inline constexpr size_t kDefaultQueueSize = 10000;

inline constexpr size_t kDefaultStackSize = base::StackSize(256 << 10, 1 << 20);

struct Options {
  // How often one idle worker is told to retire.
  std::chrono::steady_clock::duration idle_check = std::chrono::seconds(5);
  // Stack of each worker thread; up to the most workers exist at once, so
  // they stay small.
  size_t stack_size = kDefaultStackSize;
  // Where the report of a failed task goes.
  int report_fd = 1;
};

struct Stats {
  size_t workers = 0;       // workers that exist now
  size_t idle = 0;          // of them, waiting for a task
  size_t queued = 0;        // tasks waiting for a worker
  size_t peak_workers = 0;  // most workers that existed at once
  uint64_t started = 0;     // workers ever started
  uint64_t retired = 0;     // workers ended by the idle check
  uint64_t failed = 0;      // tasks that ended with an exception
  uint64_t inline_runs = 0; // tasks run by the submitter because no thread could start
};

// A bounded pool of worker threads for one batch of independent tasks.
//
// Submit starts a new worker running the task when no worker is free and
// fewer than the most exist; it hands the task to the queue when a worker is
// free; otherwise it queues the task, waiting while the queue is full. Idle
// workers retire one per idle check. A task that throws is reported on the
// report descriptor as one write, counted, and the worker carries on.
//
// Every worker thread is joined: retired ones by the idle check, the others
// by StopAndWait, which therefore returns only once each thread has fully
// ended (its thread-local state released too).
//
// Submit and StopAndWait may be called from any thread; tasks must not call
// StopAndWait on their own pool.
class Pool {
 public:
  using Task = std::move_only_function<void()>;

  Pool(size_t max_workers, size_t queue_size, Options options = {});
  // Stops and waits if that has not been done.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Fails only once the pool is stopped; the task is then dropped.
  base::Status Submit(Task task);

  // Marks the pool stopped, lets the workers run every queued task and
  // returns once every worker has ended. Later calls only wait for that.
  void StopAndWait();

  Stats stats() const;

 private:
  struct Start;
  static void* threadMain(void* arg);

  // Starts a worker whose first task is `task`; false (task untouched) when
  // the system will not make another thread. Called with mu_ held, which
  // stays held so that the new worker is on record before it can retire.
  bool startWorkerLocked(Task& task);
  // Waits for the threads to end.
  static void joinAll(const std::vector<pthread_t>& threads);
  void workerLoop(Task first);
  void runTask(Task& task);
  void report(const std::string& what, const std::string& trace);
  void tickerLoop();
  bool freeWorkerLocked() const { return idle_ > queue_.size(); }

  const size_t max_workers_;
  const size_t queue_size_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // queue got a task, closed, or retire asked
  std::condition_variable space_cv_;  // queue got room, or stopped
  std::condition_variable done_cv_;   // a worker ended, or stopping finished
  std::condition_variable tick_cv_;   // stopped
  std::deque<Task> queue_;            // guarded by mu_
  size_t workers_ = 0;                // guarded by mu_
  std::vector<pthread_t> threads_;    // guarded by mu_; workers not retired, running or ended
  std::vector<pthread_t> retired_;    // guarded by mu_; retired workers not yet joined
  size_t idle_ = 0;                   // guarded by mu_
  size_t retire_ = 0;                 // guarded by mu_; pending retire requests (0 or 1)
  bool stopped_ = false;              // guarded by mu_; also closes the queue
  bool finished_ = false;             // guarded by mu_; stop-and-wait completed
  Stats stats_;                       // guarded by mu_ (counters only)
  pthread_t ticker_{};
  bool has_ticker_ = false;
};

}  // namespace zembrant::pool
