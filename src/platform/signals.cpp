#include "src/platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> caught{false};

// The signals blocked while a catcher exists (the stop signals taken, and SIGPIPE), and whether
// children of fork open them again. Read by the fork handler, so lock-free.
sigset_t allBlocked;  // written only while openInChildren is false
std::atomic<bool> openInChildren{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A child of fork starts with the mask of the thread that forked: it gets the signals back, so
// that a program it executes can be stopped. Only async-signal-safe calls here.
void openMaskInChild() {
  if (openInChildren.load()) ::pthread_sigmask(SIG_UNBLOCK, &allBlocked, nullptr);
}

// Ends the process as the signal would have done uncaught.
[[noreturn]] void endBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // pending on this thread while blocked ...
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // ... and delivered here
  ::_exit(128 + sig);
}

}  // namespace

struct ShutdownSignals::Taker {
  sigset_t previous;  // the calling thread's mask before Catch
  int sigFd = -1;     // the stop signals, read by the thread
  int wakeFd = -1;    // ends the thread

  std::mutex mu;
  std::condition_variable handed;
  bool armed = false;  // guarded by mu
  int signal = -1;     // guarded by mu; the signal kept for Wait (0: released), -1 none
  std::jthread thread;

  ~Taker() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    for (int fd : {sigFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (::read(sigFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      std::lock_guard lock(mu);
      // Not ready to stop in order, or a stop already asked for: end at once.
      if (!armed || signal >= 0) endBy(sig);
      signal = sig;
      handed.notify_all();
    }
  }
};

base::Result<ShutdownSignals> ShutdownSignals::Catch() {
  if (caught.exchange(true)) return base::Fail("stop signals: caught already");
  auto t = std::make_unique<Taker>();
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : kStopSignals) {
    struct sigaction now {};
    if (sig == SIGHUP && ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, sig);
  }
  allBlocked = taken;
  sigaddset(&allBlocked, SIGPIPE);
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { ::pthread_atfork(nullptr, nullptr, openMaskInChild); });
  openInChildren = true;

  ::pthread_sigmask(SIG_BLOCK, &allBlocked, &t->previous);
  t->sigFd = ::signalfd(-1, &taken, SFD_CLOEXEC);
  t->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (t->sigFd < 0 || t->wakeFd < 0) {
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &t->previous, nullptr);
    t.reset();
    openInChildren = false;
    caught = false;
    return base::Fail(base::Error::FromErrno(err, "stop signals: signalfd"));
  }
  t->thread = std::jthread([taker = t.get()] { taker->run(); });
  return ShutdownSignals(std::move(t));
}

ShutdownSignals::ShutdownSignals(std::unique_ptr<Taker> taker) : taker_(std::move(taker)) {}

ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;

ShutdownSignals::~ShutdownSignals() {
  if (!taker_) return;
  sigset_t previous = taker_->previous;
  taker_.reset();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  openInChildren = false;
  caught = false;
}

void ShutdownSignals::Arm() const {
  std::lock_guard lock(taker_->mu);
  taker_->armed = true;
}

int ShutdownSignals::Wait() const {
  std::unique_lock lock(taker_->mu);
  taker_->armed = true;
  taker_->handed.wait(lock, [this] { return taker_->signal >= 0; });
  const int got = taker_->signal;
  taker_->signal = -1;
  taker_->armed = false;
  return got;
}

void ShutdownSignals::Release() const {
  std::lock_guard lock(taker_->mu);
  if (taker_->signal < 0) taker_->signal = 0;
  taker_->handed.notify_all();
}

std::string SignalName(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : "?";
}

}  // namespace quillpost::platform
