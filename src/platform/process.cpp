#include "src/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void fail(int reportFd, int err) {
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// The grandchild: becomes the detached program, or reports errno through reportFd.
[[noreturn]] void execDetached(int reportFd, const char* path, char* const argv[]) {
  // A parent started without standard streams may have got the pipe as descriptor 0 to 2.
  if (reportFd < 3) {
    int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(reportFd, errno);
    reportFd = moved;
  }
  if (::setsid() < 0) fail(reportFd, errno);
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
  ::execv(path, argv);
  fail(reportFd, errno);
}

}  // namespace

base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: no allocation happens after it.
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "start", path));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Error::FromErrno(err, "start", path));
  }
  if (child == 0) {
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(report[1], errno);
    if (grandchild == 0) execDetached(report[1], path.c_str(), argv.data());
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // End-of-file means the program was executed; a number is the errno of the step that failed.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return base::Fail(base::Error::FromErrno(err, "start", path));
  return {};
}

}  // namespace quillpost::platform
