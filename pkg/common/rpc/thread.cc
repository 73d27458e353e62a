#include "pkg/common/rpc/thread.h"

#include <cassert>
#include <cstring>
#include <string>

#include "pkg/common/base/thread_start.h"

namespace zembrant::rpc {

SmallThread::~SmallThread() { assert(!started_); }

void* SmallThread::run(void* arg) {
  static_cast<SmallThread*>(arg)->body_();
  return nullptr;
}

base::Status SmallThread::Start(std::function<void()> body, size_t stack_size) {
  assert(!started_);
  body_ = std::move(body);
  int err = base::StartThread(&thread_, {.stack_size = stack_size}, &SmallThread::run, this);
  if (err != 0) return base::Fail(std::string("cannot start thread: ") + std::strerror(err));
  started_ = true;
  return base::Ok();
}

void SmallThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace zembrant::rpc
