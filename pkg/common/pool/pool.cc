#include "pkg/common/pool/pool.h"

#include <cxxabi.h>

#include <cassert>
#include <exception>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "pkg/common/base/file_io.h"
#include "pkg/common/pool/stack_trace.h"

namespace zembrant::pool {
namespace {

std::string demangledTypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  char* out = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : type->name();
  std::free(out);
  return name;
}

// What the failure says, and the object that was thrown (for matching the
// trace recorded at its throw).
struct Failure {
  std::string what;
  const void* thrown = nullptr;
};

Failure describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return {e.what(), dynamic_cast<const void*>(&e)};
  } catch (const std::string& s) {
    return {s, &s};
  } catch (const char* s) {
    return {s != nullptr ? s : "(null)", nullptr};
  } catch (...) {
    return {"exception of type " + demangledTypeName(abi::__cxa_current_exception_type()), nullptr};
  }
}

}  // namespace

struct Pool::Start {
  Pool* pool;
  Task first;
  bool ticker;
};

Pool::Pool(size_t max_workers, size_t queue_size, Options options)
    : max_workers_(max_workers), queue_size_(queue_size), options_(options) {
  assert(max_workers_ > 0 && queue_size_ > 0);
  auto* start = new Start{this, nullptr, true};
  if (base::StartThread(&ticker_, {.stack_size = options_.stack_size, .name = "pool-ticker"}, &Pool::threadMain,
                        start) == 0) {
    has_ticker_ = true;
  } else {
    delete start;  // without a ticker idle workers simply stay until the stop
  }
}

Pool::~Pool() { StopAndWait(); }

void* Pool::threadMain(void* arg) {
  auto* start = static_cast<Start*>(arg);
  Pool* pool = start->pool;
  if (start->ticker) {
    delete start;
    pool->tickerLoop();
    return nullptr;
  }
  Task first = std::move(start->first);
  delete start;
  pool->workerLoop(std::move(first));
  return nullptr;
}

bool Pool::startWorkerLocked(Task& task) {
  auto* start = new Start{this, std::move(task), false};
  pthread_t thread;
  int rc = base::StartThread(&thread, {.stack_size = options_.stack_size, .name = "pool-worker"}, &Pool::threadMain,
                             start);
  if (rc != 0) {
    task = std::move(start->first);
    delete start;
    return false;
  }
  threads_.push_back(thread);
  ++workers_;
  ++stats_.started;
  if (workers_ > stats_.peak_workers) stats_.peak_workers = workers_;
  return true;
}

void Pool::joinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

base::Status Pool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopped_) return base::Fail("pool is stopped");
  if (workers_ > 0 && freeWorkerLocked() && queue_.size() < queue_size_) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return base::Ok();
  }
  if (workers_ < max_workers_ && startWorkerLocked(task)) return base::Ok();
  if (workers_ == 0) {
    // Not even one thread could be started: the submitter does the work.
    ++stats_.inline_runs;
    lock.unlock();
    runTask(task);
    return base::Ok();
  }
  space_cv_.wait(lock, [&] { return queue_.size() < queue_size_ || stopped_; });
  if (stopped_) return base::Fail("pool is stopped");
  queue_.push_back(std::move(task));
  work_cv_.notify_one();
  return base::Ok();
}

void Pool::workerLoop(Task first) {
  runTask(first);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [&] { return !queue_.empty() || stopped_ || retire_ > 0; });
    --idle_;
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      space_cv_.notify_one();
      lock.unlock();
      runTask(task);
      lock.lock();
      continue;
    }
    if (!stopped_) {
      --retire_;
      ++stats_.retired;
      // Handed to the idle check, which joins it.
      pthread_t self = pthread_self();
      for (size_t i = 0; i < threads_.size(); ++i) {
        if (pthread_equal(threads_[i], self)) {
          threads_[i] = threads_.back();
          threads_.pop_back();
          break;
        }
      }
      retired_.push_back(self);
    }
    break;
  }
  --workers_;
  if (workers_ == 0) done_cv_.notify_all();
}

void Pool::runTask(Task& task) {
  CaptureThrowsOnThisThread(true);
  try {
    task();
  } catch (...) {
    Failure failure = describeCurrentException();
    std::string trace = ThrowStack(failure.thrown);
    if (trace.empty()) trace = CurrentStack();
    report(failure.what, trace);
    std::lock_guard lock(mu_);
    ++stats_.failed;
  }
  // The task's captures are released here, on the worker, before it idles.
  try {
    task = nullptr;
  } catch (...) {
  }
  CaptureThrowsOnThisThread(false);
}

void Pool::report(const std::string& what, const std::string& trace) {
  // A report that cannot be written has nowhere else to go.
  (void)base::WriteAll(options_.report_fd, fmt::format("Worker exits from a panic: {}\nStack trace: {}\n", what, trace));
}

void Pool::tickerLoop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (tick_cv_.wait_for(lock, options_.idle_check, [&] { return stopped_; })) break;
    std::vector<pthread_t> ended;
    ended.swap(retired_);
    if (freeWorkerLocked() && retire_ == 0) {
      retire_ = 1;
      work_cv_.notify_one();
    }
    lock.unlock();
    joinAll(ended);
    lock.lock();
  }
}

void Pool::StopAndWait() {
  std::unique_lock lock(mu_);
  if (stopped_) {
    done_cv_.wait(lock, [&] { return finished_; });
    return;
  }
  stopped_ = true;
  work_cv_.notify_all();
  space_cv_.notify_all();
  tick_cv_.notify_all();
  done_cv_.wait(lock, [&] { return workers_ == 0; });
  lock.unlock();
  if (has_ticker_) pthread_join(ticker_, nullptr);
  lock.lock();
  // Nothing starts or retires workers any more.
  std::vector<pthread_t> all;
  all.swap(threads_);
  all.insert(all.end(), retired_.begin(), retired_.end());
  retired_.clear();
  lock.unlock();
  joinAll(all);
  lock.lock();
  finished_ = true;
  done_cv_.notify_all();
}

Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.workers = workers_;
  s.idle = idle_;
  s.queued = queue_.size();
  return s;
}

}  // namespace zembrant::pool
