// Preloaded into a program, this library starts a thread before the program's main runs, with a
// signal mask that blocks nothing, as some desktop libraries do from their initialisers. Process
// tests use it to see what the agent does when the kernel hands a stop signal to such a thread.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* idle(void*) {
  for (;;) ::pause();
}

__attribute__((constructor)) void startOpenThread() {
  sigset_t none;
  sigset_t before;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, idle, nullptr) == 0) ::pthread_detach(thread);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
