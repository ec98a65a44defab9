#include "src/platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "src/platform/open_files.h"
#include "src/platform/signals.h"

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

// Everything a child needs, prepared before fork: no allocation happens after it.
struct Spawn {
  std::string path;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;  // empty: inherit
  std::string workDir;      // empty: keep
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool newSession = true;  // detached: a session of its own; else a process group of its own

  Spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const StartOptions& options)
      : path(program.string()), argStore(args), workDir(options.workDir.string()) {
    argv.push_back(path.data());
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (options.env) {
      envStore = *options.env;
      for (auto& e : envStore) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    if (options.user) {
      asUser = true;
      uid = options.user->uid;
      gid = options.user->gid;
      groups = options.user->groups;
    }
  }
};

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void fail(int reportFd, int err) {
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// Becomes the program, or reports errno through reportFd.
[[noreturn]] void execChild(int reportFd, const Spawn& s) {
  // A parent started without standard streams may have got the pipe as descriptor 0 to 2.
  if (reportFd < 3) {
    int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(reportFd, errno);
    reportFd = moved;
  }
  if (s.newSession ? ::setsid() < 0 : ::setpgid(0, 0) < 0) fail(reportFd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(reportFd, errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null, fd) < 0) fail(reportFd, errno);
  }
  // The report pipe moves to descriptor 3 so that everything above it can be closed in one call;
  // it is close-on-exec, so a successful exec closes it and the parent reads end-of-file.
  if (reportFd != 3) {
    if (::dup3(reportFd, 3, O_CLOEXEC) < 0) fail(reportFd, errno);
    reportFd = 3;
  } else {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  ::close_range(4, ~0U, 0);
  RestoreOpenFileLimitInChild();
  // Groups first: once the user is changed, the right to change them is gone.
  if (s.asUser) {
    if (::setgroups(s.groups.size(), s.groups.data()) != 0) fail(reportFd, errno);
    if (::setgid(s.gid) != 0) fail(reportFd, errno);
    if (::setuid(s.uid) != 0) fail(reportFd, errno);
  }
  if (!s.workDir.empty() && ::chdir(s.workDir.c_str()) != 0) fail(reportFd, errno);
  if (s.envp.empty()) {
    ::execv(s.path.c_str(), s.argv.data());
  } else {
    ::execve(s.path.c_str(), s.argv.data(), s.envp.data());
  }
  fail(reportFd, errno);
}

// Reads the child's report: nullopt when the program was executed (end-of-file), else its errno.
std::optional<int> readReport(int fd) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof err)) return err;
  return std::nullopt;
}

pid_t waitReaped(pid_t pid, int* status) {
  pid_t got;
  while ((got = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return got;
}

}  // namespace

base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return StartDetached(program, args, StartOptions{});
}

base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const StartOptions& options) {
  Spawn spawn(program, args, options);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "start", spawn.path));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Error::FromErrno(err, "start", spawn.path));
  }
  if (child == 0) {
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(report[1], errno);
    if (grandchild == 0) execChild(report[1], spawn);
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  waitReaped(child, &status);
  if (auto err = readReport(report[0])) return base::Fail(base::Error::FromErrno(*err, "start", spawn.path));
  return {};
}

base::Result<int> RunAndWait(const base::Context& ctx, const std::filesystem::path& program,
                             const std::vector<std::string>& args, const StartOptions& options) {
  Spawn spawn(program, args, options);
  spawn.newSession = false;
  if (auto err = ctx.Err()) return base::Wrap(spawn.path + ": ", *err);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "start", spawn.path));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Error::FromErrno(err, "start", spawn.path));
  }
  if (child == 0) {
    ::close(report[0]);
    execChild(report[1], spawn);
  }
  ::close(report[1]);
  // Also from this side, so that the group exists before anyone can signal it.
  ::setpgid(child, child);
  int status = 0;
  if (auto err = readReport(report[0])) {
    waitReaped(child, &status);
    return base::Fail(base::Error::FromErrno(*err, "start", spawn.path));
  }

  // The child stays a zombie (WNOWAIT) until it is reaped under the lock, so the kill can never
  // reach a process that reused its id.
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  bool killed = false;  // guarded by mu
  auto onDone = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(-child, SIGKILL);
    killed = true;
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  bool wasKilled;
  {
    std::lock_guard lock(mu);
    waitReaped(child, &status);
    reaped = true;
    wasKilled = killed;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (wasKilled) {
    if (auto err = ctx.Err()) return base::Wrap(spawn.path + ": ", *err);
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return base::Fail(spawn.path + ": killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
}

}  // namespace quillpost::platform

// Libraries start some programs through posix_spawn rather than fork (WebKit its web and network
// processes, through GLib), and no fork handler runs for those: they would inherit the held stop
// signals and the raised open-file limit, ignore a stop and outlive it until killed. These
// definitions take the C library's place for every library (the program's own symbols come first
// and the build exports them): the program starts with the stop signals open, unless the caller
// chose its mask, and gets the starting soft limit once it runs.
namespace {

using PosixSpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                             char* const[], char* const[]);

int spawnOpen(const char* name, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  auto real = reinterpret_cast<PosixSpawnFn>(::dlsym(RTLD_NEXT, name));
  if (real == nullptr) return ENOSYS;
  posix_spawnattr_t mine;
  if (attr != nullptr) {
    mine = *attr;  // the C library's attributes are plain values, and destroying them frees nothing
  } else if (const int err = ::posix_spawnattr_init(&mine); err != 0) {
    return err;
  }
  short flags = 0;
  (void)::posix_spawnattr_getflags(&mine, &flags);
  if ((flags & POSIX_SPAWN_SETSIGMASK) == 0) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    quillpost::platform::OpenStopSignalsIn(&mask);
    (void)::posix_spawnattr_setsigmask(&mine, &mask);
    (void)::posix_spawnattr_setflags(&mine, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  }
  pid_t started = -1;
  const int err = real(&started, path, actions, &mine, argv, envp);
  if (attr == nullptr) (void)::posix_spawnattr_destroy(&mine);
  if (err != 0) return err;
  if (pid != nullptr) *pid = started;
  quillpost::platform::RestoreOpenFileLimitOf(started);
  return 0;
}

}  // namespace

extern "C" int posix_spawn(pid_t* __restrict pid, const char* __restrict path,
                           const posix_spawn_file_actions_t* __restrict actions,
                           const posix_spawnattr_t* __restrict attr, char* const argv[], char* const envp[]) {
  return spawnOpen("posix_spawn", pid, path, actions, attr, argv, envp);
}

extern "C" int posix_spawnp(pid_t* __restrict pid, const char* __restrict file,
                            const posix_spawn_file_actions_t* __restrict actions,
                            const posix_spawnattr_t* __restrict attr, char* const argv[], char* const envp[]) {
  return spawnOpen("posix_spawnp", pid, file, actions, attr, argv, envp);
}
