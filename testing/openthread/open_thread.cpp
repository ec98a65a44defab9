// Preloaded into a program, this library starts a thread before the program's main runs, with a
// signal mask that blocks nothing, as some desktop libraries do from their initialisers. Process
// tests use it to see what the agent does when the kernel hands a stop signal to such a thread.
//
// It also sends the program a signal at a moment of its start that a test chooses, through
// QP_OPEN_THREAD_SIGNAL="<signal number>@<moment>":
//   start  from this initialiser, before the program's own code runs;
//   listen as the program first listens on a socket (the agent's hand-over socket);
//   shell  as the program opens the display (the desktop shell's start).
// Every other call goes on to the library that would have answered it.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

void* idle(void*) {
  for (;;) ::pause();
}

// The signal to send and where, read once by the initialiser.
int sendSig = 0;
char sendAt[16] = "";
std::atomic<bool> sent{false};

void sendAtMoment(const char* moment) {
  if (sendSig > 0 && ::strcmp(sendAt, moment) == 0 && !sent.exchange(true)) ::kill(::getpid(), sendSig);
}

__attribute__((constructor)) void startOpenThread() {
  if (const char* spec = ::getenv("QP_OPEN_THREAD_SIGNAL")) {
    char* at = nullptr;
    sendSig = static_cast<int>(::strtol(spec, &at, 10));
    if (at != nullptr && *at == '@') ::strncpy(sendAt, at + 1, sizeof sendAt - 1);
  }
  sigset_t none;
  sigset_t before;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, idle, nullptr) == 0) ::pthread_detach(thread);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sendAtMoment("start");
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int listen(int fd, int backlog) noexcept {
  sendAtMoment("listen");
  static const auto real = next<int (*)(int, int)>("listen");
  return real(fd, backlog);
}

extern "C" int gtk_init_check(int* argc, char*** argv) {
  sendAtMoment("shell");
  static const auto real = next<int (*)(int*, char***)>("gtk_init_check");
  return real != nullptr ? real(argc, argv) : 0;
}
