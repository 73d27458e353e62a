#include "pkg/common/pool/pool.h"

#include <cxxabi.h>

#include <cassert>
#include <exception>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "pkg/common/base/file_io.h"
#include "pkg/common/pool/stack_trace.h"
#include "pkg/common/pool/throw_record.h"

namespace zembrant::pool {
namespace {

std::string demangledTypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  char* out = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : type->name();
  // The demangled name is malloc'ed and has been copied by now; free accepts the null of a failed
  // call.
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
    // Rethrows the exception being handled to sort it by type, so this must run inside a catch
    // block; elsewhere it would end the process.
    throw;
  } catch (const std::exception& e) {
    // The cast to void gives the address of the whole thrown object, even where std::exception is
    // not at its start.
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

void Task::promise_type::unhandled_exception() {
  if (awaiting || pool == nullptr) {
    fault = std::current_exception();
    return;
  }
  failed = true;
  pool->reportFault();
}

std::coroutine_handle<> Task::FinalStep::await_suspend(Handle done) noexcept {
  promise_type& promise = done.promise();
  // A step of another task: that task goes on, and frees this one.
  if (promise.awaiting) return promise.awaiting;
  Pool* pool = promise.pool;
  const bool failed = promise.failed;
  // What the task held goes before its place does, so that the pool's end
  // finds nothing of it left.
  done.destroy();
  if (pool != nullptr) pool->taskEnded(failed);
  return std::noop_coroutine();
}

void Task::await_resume() {
  if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
}

void Resume(std::coroutine_handle<> handle) {
  // A task may end something that resumes another in the middle of its
  // step; the outer step keeps its capture.
  const bool outer = internal::ThisThreadRecord().capture;
  if (!outer) CaptureThrowsOnThisThread(true);
  handle.resume();
  if (!outer) CaptureThrowsOnThisThread(false);
}

Pool::Pool(size_t max_tasks, size_t queue_size, Executor start, Options options)
    : max_tasks_(max_tasks), queue_size_(queue_size), start_(std::move(start)), options_(options) {
  assert(max_tasks_ > 0 && queue_size_ > 0 && start_);
}

Pool::~Pool() { StopAndWait(); }

base::Status Pool::Submit(Task task) {
  std::unique_lock lock(mu_);
  // Looked at again after each wait: the tasks ahead may all have ended
  // meanwhile, and then this one starts itself rather than wait in an
  // empty pool's queue. A task queues only while every place is taken.
  space_cv_.wait(lock, [&] { return stopped_ || running_ < max_tasks_ || queue_.size() < queue_size_; });
  if (stopped_) return base::Fail("pool is stopped");
  if (running_ < max_tasks_) {
    ++running_;
    ++stats_.started;
    stats_.peak_running = std::max(stats_.peak_running, running_);
    lock.unlock();
    launch(task.Release());
    return base::Ok();
  }
  queue_.push_back(task.Release());
  return base::Ok();
}

void Pool::launch(Task::Handle task) {
  task.promise().pool = this;
  start_([task] { Resume(task); });
}

void Pool::taskEnded(bool failed) {
  std::unique_lock lock(mu_);
  if (failed) ++stats_.failed;
  if (!queue_.empty()) {
    Task::Handle next = queue_.front();
    queue_.pop_front();
    ++stats_.started;
    space_cv_.notify_one();
    lock.unlock();
    launch(next);
    return;
  }
  --running_;
  // Under the lock: once the stop sees the last end, this pool may go.
  space_cv_.notify_one();
  if (running_ == 0) done_cv_.notify_all();
}

void Pool::reportFault() {
  Failure failure = describeCurrentException();
  std::string trace = ThrowStack(failure.thrown);
  if (trace.empty()) trace = CurrentStack();
  // A report that cannot be written has nowhere else to go.
  (void)base::WriteAll(options_.report_fd,
                       fmt::format("Worker exits from a panic: {}\nStack trace: {}\n", failure.what, trace));
}

void Pool::StopAndWait() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  space_cv_.notify_all();
  done_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.running = running_;
  s.queued = queue_.size();
  return s;
}

}  // namespace zembrant::pool
