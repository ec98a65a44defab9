#include "sablekit/applog/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "sablekit/base/files.h"

namespace sablekit::applog {

namespace {

constexpr std::size_t kCrashReportLimit = 12288;
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Read by the handlers, which may run on any thread at any time: plain atomics, no locks.
std::atomic<int> crashFd{-1};
std::atomic<pid_t> armedPid{0};
std::atomic<bool> inTerminate{false};

// Set and cleared only by Arm/Disarm, under armMu.
std::mutex armMu;
struct sigaction previous[kFatalSignals.size()];     // guarded by armMu
std::terminate_handler previousTerminate = nullptr;  // guarded by armMu
bool armed = false;                                  // guarded by armMu
std::filesystem::path armedPath;                     // guarded by armMu
constexpr std::size_t kAltStackSize = 64 * 1024;
std::array<char, kAltStackSize> altStack;  // the arming thread's; a stack overflow still gets a report

void writeText(int fd, const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Formats a small non-negative number without the allocator.
void writeNumber(int fd, long v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && p > buf);
  writeText(fd, p);
}

void writeBacktrace(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  writeText(fd, "backtrace:\n");
  ::backtrace_symbols_fd(frames, n, fd);
}

// The file to write to, or -1 when this process did not arm capture (a forked child).
int reportFd() {
  if (armedPid.load() != ::getpid()) return -1;
  return crashFd.load();
}

void onFatalSignal(int sig) {
  int fd = reportFd();
  // abort() from the terminate handler lands here too; its reason is already written.
  if (fd >= 0 && !(sig == SIGABRT && inTerminate.load())) {
    writeText(fd, "fatal signal ");
    writeNumber(fd, sig);
    writeText(fd, " (");
    writeText(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    writeText(fd, ")\n");
    writeBacktrace(fd);
  }
  // Die of the same signal, so the parent and the system see the true cause.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  int fd = reportFd();
  if (fd >= 0 && !inTerminate.exchange(true)) {
    writeText(fd, "terminate called");
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        writeText(fd, " after an uncaught exception: ");
        writeText(fd, e.what());
      } catch (...) {
        writeText(fd, " after an uncaught exception of an unknown type");
      }
    }
    writeText(fd, "\n");
    writeBacktrace(fd);
  }
  std::abort();
}

std::string trimmedIsEmpty(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos ? "" : s;
}

// A thread's own alternate signal stack, for the life of the thread: the fatal-signal handler
// runs on it, so a thread whose stack overflowed still writes its report. A thread that already
// has one (a sanitizer gives its threads one) keeps it.
class ThreadAltStack {
 public:
  ThreadAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, kAltStackSize);
      return;
    }
    mem_ = mem;
  }
  ~ThreadAltStack() {
    if (mem_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    ::munmap(mem_, kAltStackSize);
  }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

struct ThreadStart {
  void* (*start)(void*);
  void* arg;
};

void* startWithAltStack(void* p) {
  ThreadStart launch = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  ThreadAltStack stack;  // released when the start routine returns or the thread exits early
  return launch.start(launch.arg);
}

}  // namespace

}  // namespace sablekit::applog

// Every thread of the program starts here: std::thread, std::jthread and the libraries' threads
// all come through pthread_create, and this definition in the program takes the place of the
// system's (found as the next one). Each thread then has an alternate signal stack of its own
// before its code runs, which no single call site could promise.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  auto* launch = new (std::nothrow) sablekit::applog::ThreadStart{start, arg};
  if (launch == nullptr) return EAGAIN;
  int rc = next(thread, attr, sablekit::applog::startWithAltStack, launch);
  if (rc != 0) delete launch;
  return rc;
}

namespace sablekit::applog {

bool ArmCrashCapture(const std::filesystem::path& path) {
  std::lock_guard lock(armMu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);
  // backtrace() loads its unwinder on first use, which must not happen inside a signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);

  int old = crashFd.exchange(fd);
  armedPid.store(::getpid());
  if (old >= 0) ::close(old);
  armedPath = path;
  if (armed) return true;

  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (::sigaction(kFatalSignals[i], &sa, &previous[i]) != 0) {
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kFatalSignals[j], &previous[j], nullptr);
      ::close(crashFd.exchange(-1));
      return false;
    }
  }
  previousTerminate = std::set_terminate(onTerminate);
  armed = true;
  return true;
}

void DisarmCrashCapture() {
  std::lock_guard lock(armMu);
  if (!armed) return;
  std::set_terminate(previousTerminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &previous[i], nullptr);
  armed = false;
  int fd = crashFd.exchange(-1);
  if (fd < 0) return;
  // Empty after a clean run; removed then, so only a crash leaves a file. Only while the name is
  // still this file: one put in its place meanwhile is not ours to remove.
  struct stat held {}, named {};
  if (::fstat(fd, &held) == 0 && held.st_size == 0 && ::lstat(armedPath.c_str(), &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    (void)::unlink(armedPath.c_str());
  }
  ::close(fd);
}

std::string PreviousCrash(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  std::string report = trimmedIsEmpty(*text);
  if (report.size() > kCrashReportLimit) {
    report.resize(kCrashReportLimit);
    report += "\n[truncated]";
  }
  return report;
}

}  // namespace sablekit::applog
