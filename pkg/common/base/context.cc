/*
 * Implements a one-shot cancellation signal whose state is a single optional reason guarded by a
 * mutex. No timer runs here: a passed deadline is recorded lazily, when a method calls
 * settleLocked under the lock. The first reason recorded stays, so a later cancel changes nothing.
 */
#include "pkg/common/base/context.h"

#include <vector>

namespace zembrant::base {

std::shared_ptr<Context> Context::WithCancel(Metadata metadata) {
  return std::make_shared<Context>(std::nullopt, std::move(metadata));
}

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline, Metadata metadata) {
  return std::make_shared<Context>(deadline, std::move(metadata));
}

std::shared_ptr<Context> Context::WithTimeout(Clock::duration timeout, Metadata metadata) {
  return WithDeadline(Clock::now() + timeout, std::move(metadata));
}

void Context::settleLocked() const {
  if (!reason_ && deadline_ && Clock::now() >= *deadline_) reason_ = kContextDeadlineExceeded;
}

void Context::Cancel() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mu_);
    settleLocked();
    if (reason_) return;
    reason_ = kContextCanceled;
    for (auto& [id, cb] : callbacks_) to_run.push_back(std::move(cb));
    callbacks_.clear();
  }
  cv_.notify_all();
  // Callbacks run after the lock is released, so one that calls Done, Err or RemoveCancelCallback
  // on this context does not deadlock.
  for (auto& cb : to_run) cb();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  settleLocked();
  return reason_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  settleLocked();
  if (!reason_) return std::nullopt;
  return Error(*reason_);
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return reason_.has_value(); });
  } else {
    cv_.wait(lock, [&] { return reason_.has_value(); });
  }
  // A timed-out wait returns with no reason set, so the deadline is recorded here before the
  // caller looks.
  settleLocked();
}

uint64_t Context::AddCancelCallback(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (reason_ != kContextCanceled) {
      uint64_t id = next_callback_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  // Real ids start at 1, so passing 0 to RemoveCancelCallback removes nothing.
  return 0;
}

void Context::RemoveCancelCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace zembrant::base
