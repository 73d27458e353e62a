#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace zembrant::pool {

class Pool;

// Runs a step of work somewhere: on an event loop's thread, on a thread of
// its own. A task's steps go wherever the thing it waited for ends.
using Executor = std::function<void(std::move_only_function<void()>)>;

// One task of a pool, written as a coroutine: it runs on whatever thread
// resumes it, and waits (co_await) without holding a thread. A task the
// pool runs starts when the pool hands it to its starter and ends when its
// body returns; a fault that escapes its body is the pool's to report.
// A task may also await another task, which then runs as a step of it.
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct FinalStep {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle done) noexcept;
    void await_resume() noexcept {}
  };

  struct promise_type {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalStep final_suspend() noexcept { return {}; }
    void return_void() {}
    // A step of another task hands its fault to that task; a task of a
    // pool reports it there.
    void unhandled_exception();

    Pool* pool = nullptr;                  // a task the pool runs
    std::coroutine_handle<> awaiting;      // a task that awaits this one
    std::exception_ptr fault;              // for the awaiting task
    bool failed = false;                   // a task of a pool: its fault was reported
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  // A task that never started is dropped with what it holds.
  ~Task() { reset(); }

  // Awaiting a task runs it at once, as a step of the awaiting task, which
  // goes on where it ends; a fault of it is rethrown there.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().awaiting = awaiting;
    return handle_;
  }
  void await_resume();

  // For the pool: gives up the coroutine, which then ends itself.
  Handle Release() { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }

  Handle handle_;
};

// Resumes a suspended task on the calling thread, with the throw sites of
// this thread recorded meanwhile, so that the report of a fault can show
// where it started.
void Resume(std::coroutine_handle<> handle);

// co_await On(executor): the task's next steps run where `executor` runs
// them (a thread that may block on files and terminals, say).
inline auto On(const Executor& executor) {
  struct Hop {
    const Executor& executor;
    bool await_ready() const noexcept { return !executor; }
    void await_suspend(std::coroutine_handle<> handle) {
      executor([handle] { Resume(handle); });
    }
    void await_resume() const noexcept {}
  };
  return Hop{executor};
}

// co_await Completion<T>(start): `start(done)` begins an operation that
// calls `done(value)` once, on any thread and possibly before `start`
// returns; the task goes on with the value on the thread that called done.
template <typename T, typename Start>
auto Completion(Start start) {
  struct Awaiter {
    Start start;
    std::optional<T> value;
    // Whoever comes second of done and await_suspend's end resumes the
    // task: done before the end means it goes on without suspending.
    std::atomic<bool> second{false};
    std::coroutine_handle<> handle{};

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      handle = h;
      start(std::move_only_function<void(T)>([this](T result) {
        value.emplace(std::move(result));
        if (second.exchange(true)) Resume(handle);
      }));
      return !second.exchange(true);
    }
    T await_resume() { return std::move(*value); }
  };
  return Awaiter{std::move(start), std::nullopt};
}

}  // namespace zembrant::pool
