#include "sablekit/applog/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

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
std::array<char, 64 * 1024> altStack;                // a stack overflow still gets a report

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

}  // namespace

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
  if (fd >= 0) ::close(fd);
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
