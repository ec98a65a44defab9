#include "src/platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;
using Clock = std::chrono::steady_clock;

namespace {

// A second launch's message is a JSON list of its arguments; pairing links are short.
constexpr std::size_t kMaxMessage = 64 * 1024;
// How long one second launch may take to deliver its message.
constexpr std::chrono::milliseconds kReceiveLimit{2000};
constexpr char kAck = 'k';

base::Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until fd is ready for `events`, the wake descriptor fires or the deadline passes.
// Returns false unless fd is ready.
bool waitReady(int fd, short events, int wakeFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int timeout = left > std::numeric_limits<int>::max() ? -1 : static_cast<int>(left);
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (wakeFd >= 0 && fds[1].revents != 0)) return false;
    return fds[0].revents != 0;
  }
}

bool sameUser(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

std::optional<std::vector<std::string>> decodeArgs(std::string_view message) {
  auto doc = base::ParseJson(message);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::nullopt;
    args.push_back(v.get<std::string>());
  }
  return args;
}

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error e("another instance is running");
  return e;
}

SingleInstance::SingleInstance(fs::path socketPath, int lockFd, int listenFd, int wakeFd)
    : socketPath_(std::move(socketPath)), lockFd_(lockFd), listenFd_(listenFd), wakeFd_(wakeFd) {}

SingleInstance::~SingleInstance() { Close(); }

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const fs::path& dir) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Wrap("single instance: ", r.error());
  fs::path lockPath = dir / "instance.lock";
  fs::path socketPath = dir / "instance.sock";
  auto addr = socketAddress(socketPath);
  if (!addr) return base::Wrap("single instance: ", addr.error());

  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::Fail(base::Error::FromErrno(errno, "open", lockPath.string()));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) return base::Fail(ErrAlreadyRunning());
    return base::Fail(base::Error::FromErrno(err, "lock", lockPath.string()));
  }

  // Holding the lock, any socket file left there is a crashed predecessor's.
  ::unlink(socketPath.c_str());
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  auto fail = [&](const char* op) {
    auto e = base::Error::FromErrno(errno, op, socketPath.string());
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(lockFd);
    return base::Fail(e);
  };
  if (listenFd < 0 || wakeFd < 0) return fail("socket");
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail("bind");
  if (::listen(listenFd, 16) != 0) return fail("listen");
  return std::unique_ptr<SingleInstance>(new SingleInstance(socketPath, lockFd, listenFd, wakeFd));
}

void SingleInstance::Serve(Hook hook) {
  thread_ = std::jthread([this, hook = std::move(hook)](std::stop_token stop) { serveLoop(stop, hook); });
}

void SingleInstance::serveLoop(const std::stop_token& stop, const Hook& hook) {
  while (!stop.stop_requested()) {
    if (!waitReady(listenFd_, POLLIN, wakeFd_, Clock::time_point::max())) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serveOne(conn, hook);
    ::close(conn);
  }
}

void SingleInstance::serveOne(int conn, const Hook& hook) {
  if (!sameUser(conn)) return;
  auto deadline = Clock::now() + kReceiveLimit;
  std::string message;
  char buf[4096];
  for (;;) {
    if (!waitReady(conn, POLLIN, wakeFd_, deadline)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return;
    if (n == 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    if (message.size() > kMaxMessage) return;
  }
  auto args = decodeArgs(message);
  if (!args) return;
  (void)::send(conn, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (hook) hook(std::move(*args));
}

void SingleInstance::Close() {
  if (lockFd_ < 0) return;
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  ::close(listenFd_);
  ::close(wakeFd_);
  // The socket goes while the lock is still held, so it never removes a successor's.
  ::unlink(socketPath_.c_str());
  ::close(lockFd_);
  lockFd_ = listenFd_ = wakeFd_ = -1;
}

base::Result<void> SingleInstance::HandOver(const fs::path& dir, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  fs::path socketPath = dir / "instance.sock";
  auto addr = socketAddress(socketPath);
  if (!addr) return base::Wrap("hand over: ", addr.error());
  auto deadline = Clock::now() + limit;
  auto failErrno = [&](int err, const char* op) {
    return base::Fail(
        base::Error::Wrap("hand over to the running agent: ", base::Error::FromErrno(err, op, socketPath.string())));
  };

  int fd = -1;
  // The holder of the lock may not have bound its socket yet: retry the connect for a moment.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failErrno(errno, "socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    ::close(fd);
    if ((err != ENOENT && err != ECONNREFUSED) || Clock::now() >= deadline) return failErrno(err, "connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  base::Json list = base::Json::array();
  for (const auto& a : args) list.push_back(a);
  std::string message = base::Marshal(list);
  std::string_view rest = message;
  while (!rest.empty()) {
    if (!waitReady(fd, POLLOUT, -1, deadline)) {
      ::close(fd);
      return failErrno(ETIMEDOUT, "send");
    }
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failErrno(err, "send");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);

  char ack = 0;
  ssize_t n = -1;
  while (waitReady(fd, POLLIN, -1, deadline)) {
    n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  ::close(fd);
  if (n != 1 || ack != kAck) return base::Fail("hand over to the running agent: no confirmation");
  return {};
}

}  // namespace quillpost::platform
