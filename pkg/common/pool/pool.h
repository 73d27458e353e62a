#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "pkg/common/base/result.h"
#include "pkg/common/pool/task.h"

namespace zembrant::pool {

inline constexpr size_t kDefaultMaxTasks = 1000;
inline constexpr size_t kDefaultQueueSize = 10000;

struct Options {
  // Where the report of a failed task goes.
  int report_fd = 1;
};

struct Stats {
  size_t running = 0;       // tasks started and not yet ended
  size_t queued = 0;        // tasks waiting for one of them to end
  size_t peak_running = 0;  // most tasks running at once
  uint64_t started = 0;     // tasks ever started
  uint64_t failed = 0;      // tasks that ended with a fault
};

// A bounded pool for one batch of independent tasks (coroutines, see Task).
//
// A task holds one of the pool's places from its start to its end; while it
// waits for its network it holds no thread. Submit starts a task at once
// while fewer than the most run; otherwise it queues the task, waiting while
// the queue is full; a task that ends starts the first queued one. A place
// stands for a worker: it exists only while its task runs, holds no thread
// and no stack, and is given up the moment its task ends, so no worker is
// ever kept idle.
//
// A fault that escapes a task (an exception) is caught at that task's
// boundary: it is reported on the report descriptor as one write,
// "Worker exits from a panic: %v\nStack trace: %s\n" with the trace of the
// throw site, the task counts as failed and ends there, and the other tasks
// go on.
//
// `start` runs each task's first step; it is called by Submit and by the
// thread on which a task ended, and should hand the step on (to an event
// loop) rather than run it in place, where a task that ends at once would
// start the next one inside it.
class Pool {
 public:
  Pool(size_t max_tasks, size_t queue_size, Executor start, Options options = {});
  // Stops and waits if that has not been done.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Fails only once the pool is stopped; the task is then dropped unstarted.
  base::Status Submit(Task task);

  // Marks the pool stopped, lets every queued task run and returns once the
  // last task has ended (its frame released). Later calls only wait for that.
  void StopAndWait();

  Stats stats() const;

 private:
  friend struct Task::promise_type;
  friend struct Task::FinalStep;

  void launch(Task::Handle task);
  // At a task's end, on the thread it ended on: its place goes to the first
  // queued task, or is freed.
  void taskEnded(bool failed);
  // In the handler of the fault that escaped a task.
  void reportFault();

  const size_t max_tasks_;
  const size_t queue_size_;
  const Executor start_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable space_cv_;  // the queue got room, or the pool stopped
  std::condition_variable done_cv_;   // the last task ended
  std::deque<Task::Handle> queue_;    // guarded by mu_
  size_t running_ = 0;                // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  Stats stats_;                       // guarded by mu_ (counters only)
};

}  // namespace zembrant::pool
