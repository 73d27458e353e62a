#include "pkg/common/base/thread_start.h"

#include <signal.h>

namespace zembrant::base {
namespace {

// What a named thread is handed: it names itself before its work, so that
// the name is there from the work's first instruction.
struct Named {
  void* (*entry)(void*);
  void* arg;
  const char* name;
};

void* runNamed(void* p) {
  Named named = *static_cast<Named*>(p);
  delete static_cast<Named*>(p);
  (void)pthread_setname_np(pthread_self(), named.name);
  return named.entry(named.arg);
}

}  // namespace

int StartThread(pthread_t* thread, const ThreadOptions& options, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return err;
  if (options.stack_size != 0) pthread_attr_setstacksize(&attr, options.stack_size);
  if (options.detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A new thread inherits the mask of the one that makes it.
  sigset_t was;
  if (options.block_signals) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
  }
  int err;
  if (options.name != nullptr) {
    auto* named = new Named{entry, arg, options.name};
    err = pthread_create(thread, &attr, &runNamed, named);
    if (err != 0) delete named;
  } else {
    err = pthread_create(thread, &attr, entry, arg);
  }
  if (options.block_signals) pthread_sigmask(SIG_SETMASK, &was, nullptr);
  pthread_attr_destroy(&attr);
  return err;
}

}  // namespace zembrant::base
