#include "src/platform/signals.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>

#include "src/platform/programs.h"

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The C library's sigaction (or the next one in line, a sanitizer's), for this file's own calls:
// the program's sigaction below keeps the stop signals' handler from everyone else.
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
std::atomic<SigactionFn> nextSigaction{nullptr};
static_assert(std::atomic<SigactionFn>::is_always_lock_free);

int realSigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  SigactionFn fn = nextSigaction.load();
  if (fn == nullptr) {
    // Looked up once, before the first hold; later lookups find the same.
    fn = reinterpret_cast<SigactionFn>(::dlsym(RTLD_NEXT, "sigaction"));
    if (fn == nullptr) {
      errno = ENOSYS;
      return -1;
    }
    nextSigaction.store(fn);
  }
  return fn(sig, act, old);
}

// The hold: written only by the first thread (HoldStopSignals, ReleaseStopSignals, Catch and the
// catcher's destructor, which never run at the same time); read by the handler, the program's
// sigaction and the fork handler, so lock-free where they read it.
std::atomic<bool> held{false};
std::atomic<unsigned> heldBits{0};  // 1 << sig for each signal whose handler is kept
static_assert(std::atomic<unsigned>::is_always_lock_free);
sigset_t heldSet;                                        // the stop signals held
sigset_t allBlocked;                                     // heldSet and SIGPIPE
sigset_t startMask;                                      // the first thread's mask before the hold
struct sigaction startActions[std::size(kStopSignals)];  // the dispositions before the hold

// A signal the handler got before a catcher existed, kept for it.
std::atomic<int> earlySignal{0};
std::atomic<bool> caught{false};
std::atomic<bool> openInChildren{false};
std::atomic<int> passOnFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

bool isHeld(int sig) { return sig > 0 && sig < 32 && (heldBits.load() & (1u << sig)) != 0; }

// A child of fork starts with the mask of the thread that forked: it gets the signals back, so
// that a program it executes can be stopped, and its libraries' dispositions are theirs again. A
// signal that reaches it before it executes one ends it rather than the parent's run. Only
// async-signal-safe calls here.
void openMaskInChild() {
  passOnFd.store(-1);
  heldBits.store(0);
  if (openInChildren.load()) ::pthread_sigmask(SIG_UNBLOCK, &allBlocked, nullptr);
}

// Ends the process as the signal would have done uncaught.
[[noreturn]] void endBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  realSigaction(sig, &dfl, nullptr);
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
  int none = 0;
  if (const int fd = passOnFd.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  } else if (isHeld(sig) && earlySignal.compare_exchange_strong(none, sig)) {
    // Held, no catcher yet: kept for it.
  } else {
    // No catcher any more, or a second signal before one came: as if uncaught (delivered once
    // this handler returns).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    realSigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  errno = saved;
}

void installHandlers() {
  struct sigaction act {};
  act.sa_handler = passOn;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig : kStopSignals) sigaddset(&act.sa_mask, sig);
  for (int sig : kStopSignals) {
    if (sigismember(&heldSet, sig) == 1) realSigaction(sig, &act, nullptr);
  }
}

// Gives the signals their dispositions of the start back and ends the hold; the mask stays.
void restoreActions() {
  heldBits.store(0);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (sigismember(&heldSet, kStopSignals[i]) == 1) realSigaction(kStopSignals[i], &startActions[i], nullptr);
  }
}

// The starter blocked some stop signals before it ran this program: they were open at the start
// of the run, and so they are in the start's mask that children and ReleaseStopSignals get. The
// variable is removed, so that a program this one starts directly does not take it for its own.
void openStartersHold() {
  const char* text = ::getenv(kStarterHeldVariable);
  if (text == nullptr) return;
  unsigned long held = 0;
  (void)std::from_chars(text, text + ::strlen(text), held);
  for (int sig : kStopSignals) {
    if ((held & (1UL << sig)) != 0) sigdelset(&startMask, sig);
  }
  ::unsetenv(kStarterHeldVariable);
}

}  // namespace

void HoldStopSignals() {
  if (held.load()) return;
  sigemptyset(&heldSet);
  unsigned bits = 0;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    const int sig = kStopSignals[i];
    startActions[i] = {};
    if (realSigaction(sig, nullptr, &startActions[i]) != 0) continue;
    if (sig == SIGHUP && startActions[i].sa_handler == SIG_IGN) continue;
    sigaddset(&heldSet, sig);
    bits |= 1u << sig;
  }
  allBlocked = heldSet;
  sigaddset(&allBlocked, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &allBlocked, &startMask);
  openStartersHold();
  earlySignal.store(0);
  heldBits.store(bits);
  installHandlers();
  held.store(true);
}

void ReleaseStopSignals() {
  if (!held.load() || caught.load()) return;
  restoreActions();
  ::pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
  held.store(false);
  // Pending ones were delivered as the mask opened; the one a handler kept comes now.
  if (const int sig = earlySignal.exchange(0); sig > 0) ::raise(sig);
}

struct ShutdownSignals::Taker {
  int sigFd = -1;   // the stop signals pending for the process, read by the thread
  int wakeFd = -1;  // ends the thread

  std::mutex mu;
  std::condition_variable handed;
  int kept = -1;          // guarded by mu; the signal kept for Wait (0: released), -1 none
  bool stopping = false;  // guarded by mu; a Wait returned: signals end the process at once
  int atOnce = 0;         // guarded by mu; the AtOnce objects alive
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
        if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          return static_cast<int>(info.ssi_signo);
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
      // A stop already asked for or under way, or a wait that holds nothing: end at once.
      if (stopping || atOnce > 0 || kept >= 0) endBy(sig);
      kept = sig;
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
  const bool heldHere = !held.load();
  auto fail = [heldHere](int err, const char* what) -> base::Result<ShutdownSignals> {
    caught = false;
    if (heldHere) ReleaseStopSignals();
    return base::Fail(base::Error::FromErrno(err, what));
  };
  if (passOnRead < 0) return fail(pipeErr, "stop signals: pipe");
  // What an earlier catcher's handler passed on after it ended is not for this one.
  for (unsigned char stale[64]; ::read(passOnRead, stale, sizeof stale) > 0;) {
  }
  HoldStopSignals();

  auto t = std::make_unique<Taker>();
  // Not blocking: a signal that poll saw pending may be gone by the read, delivered to a thread
  // that unblocked it for a moment, and the handler then passes it on through the pipe instead.
  t->sigFd = ::signalfd(-1, &heldSet, SFD_CLOEXEC | SFD_NONBLOCK);
  t->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (t->sigFd < 0 || t->wakeFd < 0) {
    const int err = errno;
    t.reset();
    return fail(err, "stop signals: signalfd");
  }
  // The pipe first, then what the handler kept before: a signal in between goes down the pipe.
  passOnFd = passOnWrite;
  if (const int early = earlySignal.exchange(0); early > 0) t->kept = early;
  openInChildren = true;
  t->thread = std::jthread([taker = t.get()] { taker->run(); });
  return ShutdownSignals(std::move(t));
}

ShutdownSignals::ShutdownSignals(std::unique_ptr<Taker> taker) : taker_(std::move(taker)) {}

ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;

ShutdownSignals::~ShutdownSignals() {
  if (!taker_) return;
  restoreActions();
  passOnFd = -1;
  taker_.reset();
  ::pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
  earlySignal = 0;
  openInChildren = false;
  held = false;
  caught = false;
}

void ShutdownSignals::Reassert() {
  if (caught.load() && held.load()) installHandlers();
}

int ShutdownSignals::Wait() const {
  std::unique_lock lock(taker_->mu);
  taker_->stopping = false;
  taker_->handed.wait(lock, [this] { return taker_->kept >= 0; });
  const int got = taker_->kept;
  taker_->kept = -1;
  taker_->stopping = true;
  return got;
}

int ShutdownSignals::TryWait() const {
  std::lock_guard lock(taker_->mu);
  if (taker_->kept <= 0) return 0;
  const int got = taker_->kept;
  taker_->kept = -1;
  taker_->stopping = true;
  return got;
}

void ShutdownSignals::Release() const {
  std::lock_guard lock(taker_->mu);
  if (taker_->kept < 0) taker_->kept = 0;
  taker_->handed.notify_all();
}

ShutdownSignals::AtOnce::AtOnce(const ShutdownSignals& signals) : signals_(signals) {
  std::lock_guard lock(signals_.taker_->mu);
  if (signals_.taker_->kept > 0) endBy(signals_.taker_->kept);
  ++signals_.taker_->atOnce;
}

ShutdownSignals::AtOnce::~AtOnce() {
  std::lock_guard lock(signals_.taker_->mu);
  --signals_.taker_->atOnce;
}

void OpenStopSignalsIn(sigset_t* mask) {
  if (!openInChildren.load()) return;
  for (int sig : kStopSignals) {
    if (sigismember(&allBlocked, sig) == 1) sigdelset(mask, sig);
  }
  sigdelset(mask, SIGPIPE);
}

std::string SignalName(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : "?";
}

}  // namespace quillpost::platform

// Libraries (scanner drivers among them) set the stop signals' dispositions while they run: the
// test device's reader thread sets SIGTERM's to the default, and with it a signal that the kernel
// hands to a thread blocking nothing would end the process. These definitions take the C
// library's place for every library (the program's own symbols come first and the build exports
// them): while the signals are held, a change of a stop signal's disposition is not made, and the
// caller is told of the handler in force as the former one. Every other call goes through.
extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  using namespace quillpost::platform;
  if (act != nullptr && isHeld(sig)) return realSigaction(sig, nullptr, old);
  return realSigaction(sig, act, old);
}

extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
  // As the C library's: BSD semantics, the signal blocked while its handler runs.
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  if (sig > 0 && sig < NSIG) sigaddset(&act.sa_mask, sig);
  act.sa_flags = SA_RESTART;
  if (::sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}
