#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/common/base/error.h"
#include "pkg/common/base/running_clock.h"

namespace zembrant::base {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

// The context of one call: an optional deadline, a cancellation signal that
// fires at the deadline or when its owner cancels it, the reason it fired,
// and optional call metadata. Shared by the caller and the activities that
// serve the call; every method is thread-safe. The deadline runs on the
// running clock: time this process spent stopped is not the peer's.
class Context {
 public:
  using Clock = RunningClock;
  using Metadata = std::map<std::string, std::string>;

  // A context that never fires unless cancelled.
  static std::shared_ptr<Context> WithCancel(Metadata metadata = {});
  static std::shared_ptr<Context> WithDeadline(Clock::time_point deadline,
                                               Metadata metadata = {});
  static std::shared_ptr<Context> WithTimeout(Clock::duration timeout,
                                              Metadata metadata = {});

  // Fires the signal with "context canceled", unless it fired already (a
  // deadline that has passed counts as fired, with its own reason).
  void Cancel();

  bool Done() const;
  // The reason the signal fired, or none while it has not.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  const Metadata& metadata() const { return metadata_; }

  // Blocks until the signal fires.
  void Wait() const;

  // Registers a callback run once when the context is cancelled (on the
  // cancelling thread), or at once if it already was. Deadlines do not run
  // callbacks: a waiter that cares about the deadline waits until it.
  uint64_t AddCancelCallback(std::function<void()> callback);
  void RemoveCancelCallback(uint64_t id);

  Context(std::optional<Clock::time_point> deadline, Metadata metadata)
      : deadline_(deadline), metadata_(std::move(metadata)) {}

 private:
  // Settles the reason under mu_ if the deadline has passed.
  void settleLocked() const;

  const std::optional<Clock::time_point> deadline_;
  const Metadata metadata_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<std::string> reason_;  // guarded by mu_
  uint64_t next_callback_ = 1;                  // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
};

}  // namespace zembrant::base
