#include "pkg/common/pool/serial_thread.h"

#include <cstring>

#include "pkg/common/base/thread_start.h"

namespace zembrant::pool {

SerialThread::SerialThread() : executor_([this](std::move_only_function<void()> step) { Run(std::move(step)); }) {}

base::Result<std::unique_ptr<SerialThread>> SerialThread::Start(const char* name) {
  std::unique_ptr<SerialThread> serial(new SerialThread());
  // Signals are for the process's own threads; this one blocks them all.
  int rc = base::StartThread(&serial->thread_,
                             {.stack_size = base::StackSize(256 << 10, 1 << 20), .block_signals = true, .name = name},
                             &SerialThread::threadMain, serial.get());
  if (rc != 0) return base::Fail(std::string("could not start a thread: ") + std::strerror(rc));
  serial->started_ = true;
  return serial;
}

SerialThread::~SerialThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (started_) pthread_join(thread_, nullptr);
}

void* SerialThread::threadMain(void* arg) {
  static_cast<SerialThread*>(arg)->loop();
  return nullptr;
}

void SerialThread::Run(std::move_only_function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
  // Under the lock: once the step has run, this thread may be gone.
  if (waiting_) cv_.notify_one();
  waiting_ = false;
}

void SerialThread::loop() {
  std::vector<std::move_only_function<void()>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (steps_.empty()) {
      if (stop_) return;
      waiting_ = true;
      cv_.wait(lock, [&] { return !steps_.empty() || stop_; });
      waiting_ = false;
      continue;
    }
    batch.swap(steps_);
    lock.unlock();
    for (auto& step : batch) step();
    batch.clear();
    lock.lock();
  }
}

}  // namespace zembrant::pool
