// Starting the render child: an argument list (no shell), standard input a memory file holding
// the PDF, standard output a pipe, standard error inherited, every other descriptor closed,
// resource limits set before the program runs, and a kill after the time-out.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "src/pdf/protocol_internal.h"

extern char** environ;

namespace quillpost::pdf {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of address space at start; a limit would stop the child.
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset(o.fd_);
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard three (a parent started without them may get a new
// descriptor there, and dup2 onto 0..2 would then clobber it).
base::Result<Fd> above2(int fd, const char* what) {
  if (fd >= 3) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return base::Fail(base::Error::FromErrno(err, what));
  return Fd(moved);
}

// Only async-signal-safe calls after fork: the parent has other threads.
[[noreturn]] void fail(int reportFd, int err) {
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

void setLimit(int resource, rlim_t value, int reportFd) {
  struct rlimit r = {value, value};
  // The CPU limit is a budget per page: once the document is open the child lifts the soft limit
  // to the hard one and times each page itself.
  if (resource == RLIMIT_CPU) r.rlim_max = RLIM_INFINITY;
  if (::setrlimit(resource, &r) != 0) fail(reportFd, errno);
}

[[noreturn]] void execChild(int in, int out, int report, const Limits& limits, const char* path, char* const argv[],
                            char* const envp[]) {
  // A child outliving a crashed agent would only burn its CPU budget.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (kLimitAddressSpace && limits.addressSpace > 0) setLimit(RLIMIT_AS, limits.addressSpace, report);
  if (limits.cpuSeconds > 0) setLimit(RLIMIT_CPU, limits.cpuSeconds, report);
  if (limits.openFiles > 0) setLimit(RLIMIT_NOFILE, limits.openFiles, report);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) fail(report, errno);
  if (::fcntl(2, F_GETFD) < 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0) fail(report, errno);
    if (null != 2 && (::dup2(null, 2) < 0 || ::close(null) < 0)) fail(report, errno);
  }
  // The report pipe moves to descriptor 3 so that everything above it goes in one call; it is
  // close-on-exec, so a successful exec closes it and the parent reads end-of-file.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail(report, errno);
    report = 3;
  }
  ::close_range(4, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored signal stays ignored across exec
  ::execve(path, argv, envp);
  fail(report, errno);
}

// The kill of the time-out and the parent's own kill share this, so that neither signals a process
// id that has been reaped (and perhaps reused).
struct KillSwitch {
  std::mutex mu;
  pid_t pid = -1;       // guarded by mu
  bool reaped = false;  // guarded by mu

  void Kill() {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

base::Result<Fd> memoryFile(const InputFn& input) {
  int fd = ::memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "memfd_create"));
  auto file = above2(fd, "memfd_create");
  if (!file) return file;
  if (auto r = input(file->get()); !r) return base::Fail(r.error());
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return base::Fail(base::Error::FromErrno(errno, "seek PDF"));
  return file;
}

}  // namespace

base::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::FromErrno(n < 0 ? errno : EIO, "write PDF"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> RunChild(const base::Context& ctx, const Helper& helper, const std::string& mode,
                                   std::string_view input, const AnswerLimit& limit, const ItemFn& onItem) {
  // The child reads no more than this; there is no point in copying more.
  input = input.substr(0, kMaxInputBytes);
  return RunChild(
      ctx, helper, mode, [input](int fd) { return WriteAll(fd, input); }, limit, onItem);
}

base::Result<std::string> RunChild(const base::Context& ctx, const Helper& helper, const std::string& mode,
                                   const InputFn& input, const AnswerLimit& limit, const ItemFn& onItem) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Everything the child needs is prepared before fork: no allocation happens after it.
  std::string path = helper.program.string();
  std::vector<std::string> args(helper.args);
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string prefix = std::string(kHelperVariable) + "=";
  std::string variable = prefix + mode;
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  }
  envp.push_back(variable.data());
  envp.push_back(nullptr);

  auto in = memoryFile(input);
  if (!in) return base::Fail(in.error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  auto outRead = above2(p[0], "pipe");
  auto outWrite = above2(p[1], "pipe");
  if (!outRead || !outWrite) return base::Fail(!outRead ? outRead.error() : outWrite.error());
  // Room for a good part of a page, so the child rarely waits for the parent to decode.
  ::fcntl(outRead->get(), F_SETPIPE_SZ, 1 << 20);
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  auto reportRead = above2(p[0], "pipe");
  auto reportWrite = above2(p[1], "pipe");
  if (!reportRead || !reportWrite) return base::Fail(!reportRead ? reportRead.error() : reportWrite.error());

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "start", path));
  if (pid == 0) {
    execChild(in->get(), outWrite->get(), reportWrite->get(), helper.limits, path.c_str(), argv.data(), envp.data());
  }
  auto kill = std::make_shared<KillSwitch>();
  kill->pid = pid;
  auto reap = [&] {
    std::lock_guard lock(kill->mu);
    ::kill(pid, SIGKILL);  // harmless when it has already ended
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    kill->reaped = true;
  };
  outWrite->reset();
  reportWrite->reset();
  in->reset();

  // End-of-file means the program was executed; a number is the errno of the step that failed.
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportRead->get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    reap();
    return base::Fail(base::Error::FromErrno(err, "start", path));
  }

  // The caller's end ends the child, also in the middle of a page.
  auto cancelled = ctx.OnDone([kill] { kill->Kill(); });
  base::Clock& clock = helper.clock != nullptr ? *helper.clock : base::RealClock();
  // The time-out bounds each wait for the next item, so a long document is not a slow child.
  // While onItem works the child can only fill the pipe and then block: that time is not charged.
  auto timer = clock.AfterFunc(helper.timeout, [kill] { kill->Kill(); });
  auto charged = [&](std::string item) -> base::Result<void> {
    timer->Stop();
    auto r = onItem(std::move(item));
    timer = clock.AfterFunc(helper.timeout, [kill] { kill->Kill(); });
    return r;
  };
  int fd = outRead->get();
  auto answer = ReadAnswer(
      [fd](char* buf, std::size_t len) -> long {
        for (;;) {
          ssize_t got = ::read(fd, buf, len);
          if (got < 0 && errno == EINTR) continue;
          return static_cast<long>(got);
        }
      },
      limit, charged);
  reap();
  timer->Stop();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return answer;
}

}  // namespace quillpost::pdf
