#include "src/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

std::atomic<bool> caught{false};
// The pipe's write end while armed, else -1. Read by the handler, so it must be lock-free.
std::atomic<int> armedFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls here: it runs on whichever thread the signal interrupts.
void onStop(int sig) {
  int saved = errno;
  int fd = armedFd.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  } else {
    // Not ready to stop in order: end the process as the signal would have done uncaught. The
    // signal is blocked while this handler runs, so it is delivered again as soon as it returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  errno = saved;
}

void restoreDefaults() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kStopSignals) ::sigaction(sig, &dfl, nullptr);
}

}  // namespace

base::Result<ShutdownSignals> ShutdownSignals::Catch() {
  if (caught.exchange(true)) return base::Fail("stop signals: caught already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    caught = false;
    return base::Fail(base::Error::FromErrno(err, "stop signals: pipe"));
  }
  // A handler must never block; a full pipe already holds a signal that Wait will see.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      int err = errno;
      restoreDefaults();
      ::close(fds[0]);
      ::close(fds[1]);
      caught = false;
      return base::Fail(base::Error::FromErrno(err, "stop signals: sigaction"));
    }
  }
  // A blocked mask survives exec: a parent that left these blocked must not make us unstoppable.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return ShutdownSignals(fds[0], fds[1]);
}

ShutdownSignals::~ShutdownSignals() {
  if (readFd_ < 0) return;
  armedFd = -1;
  restoreDefaults();
  ::close(readFd_);
  ::close(writeFd_);
  caught = false;
}

void ShutdownSignals::Arm() const { armedFd = writeFd_; }

int ShutdownSignals::Wait() const {
  Arm();
  unsigned char sig = 0;
  int got = SIGTERM;  // the pipe broke: stopping is the safe answer
  for (;;) {
    ssize_t n = ::read(readFd_, &sig, 1);
    if (n == 1) {
      got = sig;
      break;
    }
    if (n == 0 || errno != EINTR) break;
  }
  armedFd = -1;
  return got;
}

void ShutdownSignals::Release() const {
  const unsigned char none = 0;
  (void)!::write(writeFd_, &none, 1);
}

std::string SignalName(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : "?";
}

}  // namespace quillpost::platform
