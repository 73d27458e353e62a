#include "pkg/common/base/thread_start.h"

#include <signal.h>

namespace zembrant::base {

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
  int err = pthread_create(thread, &attr, entry, arg);
  if (options.block_signals) pthread_sigmask(SIG_SETMASK, &was, nullptr);
  pthread_attr_destroy(&attr);
  // Naming a detached thread could race its end; only joinable ones are named.
  if (err == 0 && options.name != nullptr && !options.detached) (void)pthread_setname_np(*thread, options.name);
  return err;
}

}  // namespace zembrant::base
