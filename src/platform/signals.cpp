#include "src/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <iterator>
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

std::atomic<int> passOnFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// A child of fork starts with the mask of the thread that forked: it gets the signals back, so
// that a program it executes can be stopped. A signal that reaches it before it executes one ends
// it rather than the parent's run. Only async-signal-safe calls here.
void openMaskInChild() {
  passOnFd.store(-1);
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

// The pipe through which the handler passes a signal that reached a thread not blocking it on to
// the taking thread. Made once and never closed, so that a handler running late cannot write into
// a descriptor that was reused. passOnFd (above) is its write end while a catcher exists, else -1.
int passOnRead = -1;  // written once, under the once flag

// Only async-signal-safe calls here: it runs on whatever thread the kernel chose.
extern "C" void passOn(int sig) {
  const int saved = errno;
  if (const int fd = passOnFd.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  } else {
    // No catcher any more: as if uncaught (delivered once this handler returns).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  errno = saved;
}

// Which stop signals get the handler, and what they had before; changed only with the catcher.
std::mutex installMu;
bool installed = false;                                        // guarded by installMu
sigset_t installedSet;                                         // guarded by installMu
struct sigaction previousActions[std::size(kStopSignals)];  // guarded by installMu

void installHandlers() {  // installMu held
  struct sigaction act {};
  act.sa_handler = passOn;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig : kStopSignals) sigaddset(&act.sa_mask, sig);
  for (int sig : kStopSignals) {
    if (sigismember(&installedSet, sig) == 1) ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace

struct ShutdownSignals::Taker {
  sigset_t previous;  // the calling thread's mask before Catch
  int sigFd = -1;     // the stop signals pending for the process, read by the thread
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

  // The next signal taken from either road: pending for the process, or passed on by the handler.
  int next() {
    for (;;) {
      pollfd fds[3] = {{sigFd, POLLIN, 0}, {passOnRead, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[2].revents != 0) return -1;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      }
      if (fds[1].revents != 0) {
        unsigned char byte = 0;
        if (::read(passOnRead, &byte, 1) == 1) return byte;
      }
    }
  }

  void run() {
    for (int sig; (sig = next()) > 0;) {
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
  static std::once_flag once;
  static int passOnWrite = -1;
  static int pipeErr = 0;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, openMaskInChild);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipeErr = errno;
      return;
    }
    passOnRead = fds[0];
    passOnWrite = fds[1];
  });
  if (passOnRead < 0) {
    caught = false;
    return base::Fail(base::Error::FromErrno(pipeErr, "stop signals: pipe"));
  }
  // What an earlier catcher's handler passed on after it ended is not for this one.
  for (unsigned char stale[64]; ::read(passOnRead, stale, sizeof stale) > 0;) {
  }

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
  openInChildren = true;

  ::pthread_sigmask(SIG_BLOCK, &allBlocked, &t->previous);
  // Not blocking: a signal that poll saw pending may be gone by the read, delivered to a thread
  // that unblocked it for a moment, and the handler then passes it on through the pipe instead.
  t->sigFd = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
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
  passOnFd = passOnWrite;
  {
    std::lock_guard lock(installMu);
    installedSet = taken;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigismember(&taken, kStopSignals[i]) == 1) ::sigaction(kStopSignals[i], nullptr, &previousActions[i]);
    }
    installHandlers();
    installed = true;
  }
  return ShutdownSignals(std::move(t));
}

ShutdownSignals::ShutdownSignals(std::unique_ptr<Taker> taker) : taker_(std::move(taker)) {}

ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;

ShutdownSignals::~ShutdownSignals() {
  if (!taker_) return;
  {
    std::lock_guard lock(installMu);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigismember(&installedSet, kStopSignals[i]) == 1) ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
    }
    installed = false;
  }
  passOnFd = -1;
  sigset_t previous = taker_->previous;
  taker_.reset();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  openInChildren = false;
  caught = false;
}

void ShutdownSignals::Reassert() {
  std::lock_guard lock(installMu);
  if (installed) installHandlers();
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
