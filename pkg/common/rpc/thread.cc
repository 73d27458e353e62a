/*
 * Wraps one pthread with a chosen stack size; Start keeps the body in the object and hands `this`
 * to the new thread, so the object must stay alive until Join returns.
 */
#include "pkg/common/rpc/thread.h"

#include <cassert>
#include <cstring>
#include <string>

namespace zembrant::rpc {

SmallThread::~SmallThread() { assert(!started_); }

void* SmallThread::run(void* arg) {
  static_cast<SmallThread*>(arg)->body_();
  return nullptr;
}

base::Status SmallThread::Start(std::function<void()> body, size_t stack_size) {
  assert(!started_);
  body_ = std::move(body);
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return base::Fail(std::string("cannot start thread: ") + std::strerror(err));
  }
  pthread_attr_setstacksize(&attr, stack_size);
  int err = pthread_create(&thread_, &attr, &SmallThread::run, this);
  pthread_attr_destroy(&attr);
  if (err != 0) return base::Fail(std::string("cannot start thread: ") + std::strerror(err));
  // Set only once creation succeeded, so a failed Start leaves nothing to join and the
  // destructor's assertion still holds.
  started_ = true;
  return base::Ok();
}

void SmallThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace zembrant::rpc
