#include "src/platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {
sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

base::Result<ShutdownSignals> ShutdownSignals::Block() {
  sigset_t set = shutdownSet();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(base::Error::FromErrno(err, "block signals"));
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "signalfd"));
  return ShutdownSignals(fd);
}

ShutdownSignals::~ShutdownSignals() {
  if (fd_ >= 0) ::close(fd_);
}

int ShutdownSignals::Wait() const {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EINTR) return SIGTERM;  // the descriptor broke: stopping is the safe answer
  }
}

}  // namespace quillpost::platform
