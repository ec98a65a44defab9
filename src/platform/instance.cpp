#include "src/platform/instance.h"
#include "src/platform/instance_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "src/platform/folders.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;
using Clock = std::chrono::steady_clock;

namespace {

// How long a second launch may take to deliver its message once it is connected.
constexpr std::chrono::milliseconds kReceiveLimit{2000};
// How long an accepted hand-over waits for the sender's confirmation. Longer than any sender's
// own limit, so the sender, not this side, decides whether a hand-over happened.
constexpr std::chrono::milliseconds kConfirmLimit{10000};
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kRefused = "refused ";
constexpr char kConfirm = 'k';
// The longest answer line a sender reads.
constexpr std::size_t kMaxAnswer = 512;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool fitsSocketAddress(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

// The private folder for sockets whose natural path is too long.
fs::path shortSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  return base / ("quillpost-" + std::to_string(::getuid()));
}

// A short stable name for a folder (FNV-1a): the socket of one lock folder always gets the same one.
std::string hashName(const fs::path& dir) {
  const std::string name = dir.lexically_normal().native();
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return out;
}

enum class Wait { Ready, TimedOut, Woken };

// Waits until fd is ready for `events` (or hung up), the wake descriptor fires or the deadline
// passes. A wakeFd of -1 is not watched.
Wait waitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    int timeout = left > std::numeric_limits<int>::max() ? -1 : static_cast<int>(left);
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::TimedOut;
    if (wakeFd >= 0 && fds[1].revents != 0) return Wait::Woken;
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

bool sameUser(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::optional<std::vector<std::string>> DecodeHandOver(std::string_view message) {
  auto doc = base::ParseJson(message);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::nullopt;
    args.push_back(v.get<std::string>());
  }
  return args;
}

namespace {

// Sends a short line on a connection whose send buffer is empty; false when it did not go out whole.
bool sendLine(int conn, std::string_view line) {
  std::string text = std::string(line) + "\n";
  return ::send(conn, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(text.size());
}

// A reason from the other side, fit for one line of standard error.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error e("another instance is running");
  return e;
}

SingleInstance::~SingleInstance() { Close(); }

base::Result<fs::path> SingleInstance::SocketPath(const fs::path& dir) {
  fs::path natural = dir / "instance.sock";
  if (fitsSocketAddress(natural)) return natural;
  fs::path short_ = shortSocketDir() / (hashName(dir) + ".sock");
  if (!fitsSocketAddress(short_)) {
    return base::Fail("socket path too long: " + natural.string() + ", and " + short_.string());
  }
  return short_;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const fs::path& dir) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Wrap("single instance: ", r.error());
  fs::path lockPath = dir / "instance.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return base::Wrap("single instance: ", base::Error::FromErrno(errno, "open", lockPath.string()));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) return base::Fail(ErrAlreadyRunning());
    return base::Wrap("single instance: ", base::Error::FromErrno(err, "lock", lockPath.string()));
  }
  std::unique_ptr<SingleInstance> instance(new SingleInstance(lockFd));
  if (auto r = instance->listen(dir); !r) instance->handOverError_ = base::Error::Wrap("hand-over socket: ", r.error());
  return instance;
}

base::Result<void> SingleInstance::listen(const fs::path& dir) {
  auto path = SocketPath(dir);
  if (!path) return base::Fail(path.error());
  if (path->parent_path() != dir) {
    if (auto r = MakePrivateDir(path->parent_path()); !r) return r;
  }
  auto addr = socketAddress(*path);
  if (!addr) return base::Fail(addr.error());

  // Holding the lock, any socket file left there is a crashed predecessor's.
  ::unlink(path->c_str());
  Fd listenFd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (listenFd.fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket", path->string()));
  if (::bind(listenFd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "bind", path->string()));
  }
  socketPath_ = *path;  // bound: Close removes it
  if (::listen(listenFd.fd, 16) != 0) return base::Fail(base::Error::FromErrno(errno, "listen", path->string()));
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  wakeFd_ = wakeFd;
  listenFd_ = std::exchange(listenFd.fd, -1);
  return {};
}

void SingleInstance::Serve(Hook accepted, RefusedHook refused) {
  if (listenFd_ < 0 || thread_.joinable()) return;
  thread_ = std::jthread(
      [this, hooks = Hooks{std::move(accepted), std::move(refused)}](std::stop_token stop) { serveLoop(stop, hooks); });
}

void SingleInstance::serveLoop(const std::stop_token& stop, const Hooks& hooks) {
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  // Only this thread touches the list; destroying it at the end joins the workers still running.
  std::list<Worker> workers;
  while (!stop.stop_requested()) {
    if (waitFor(listenFd_, POLLIN, wakeFd_, Clock::time_point::max()) != Wait::Ready) break;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; try again after a pause rather than spin on it.
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    workers.remove_if([](const Worker& w) { return w.done.load(); });
    if (workers.size() >= static_cast<std::size_t>(kMaxServing)) {
      base::Error why("busy: " + std::to_string(kMaxServing) + " second launches are being served");
      (void)sendLine(conn, std::string(kRefused) + why.Message());
      ::close(conn);
      if (hooks.refused) hooks.refused(why);
      continue;
    }
    Worker& w = workers.emplace_back();
    w.thread = std::jthread([this, conn, &hooks, &w] {
      serveOne(conn, hooks);
      ::close(conn);
      w.done = true;
    });
  }
}

void SingleInstance::serveOne(int conn, const Hooks& hooks) {
  auto refuse = [&](const std::string& reason) {
    (void)sendLine(conn, std::string(kRefused) + reason);
    if (hooks.refused) hooks.refused(base::Error(reason));
  };
  if (!sameUser(conn)) {
    if (hooks.refused) hooks.refused(base::Error("from another user"));
    return;
  }

  // The message: the arguments as a JSON list, ended by a newline.
  auto deadline = Clock::now() + kReceiveLimit;
  std::string message;
  char buf[4096];
  for (;;) {
    Wait w = waitFor(conn, POLLIN, wakeFd_, deadline);
    if (w == Wait::Woken) return refuse("the agent is stopping");
    if (w == Wait::TimedOut) return refuse("incomplete: the message did not arrive within 2 s");
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return refuse("incomplete: the connection ended before the message did");
    message.append(buf, static_cast<std::size_t>(n));
    auto end = message.find('\n');
    if (end == std::string::npos ? message.size() > kMaxMessage : end > kMaxMessage) {
      return refuse("too large: over " + std::to_string(kMaxMessage) + " bytes");
    }
    if (end == std::string::npos) continue;
    if (end + 1 != message.size()) return refuse("malformed: data after the message");
    message.pop_back();
    break;
  }
  auto args = DecodeHandOver(message);
  if (!args) return refuse("malformed: not a JSON list of texts");

  if (!sendLine(conn, kAccepted)) {
    if (hooks.refused) hooks.refused(base::Error("gave up before the answer; its arguments are dropped"));
    return;
  }
  // Not cut short by Close: once accepted, the sender decides (and it decides within its limit).
  char confirm = 0;
  ssize_t n = -1;
  auto confirmBy = Clock::now() + kConfirmLimit;
  while (waitFor(conn, POLLIN, -1, confirmBy) == Wait::Ready) {
    n = ::recv(conn, &confirm, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (n != 1 || confirm != kConfirm) {
    if (hooks.refused) hooks.refused(base::Error("gave up before confirming; its arguments are dropped"));
    return;
  }
  if (hooks.accepted) hooks.accepted(std::move(*args));
}

void SingleInstance::Close() {
  if (lockFd_ < 0) return;
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // The socket goes while the lock is still held, so it never removes a successor's.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  ::close(lockFd_);
  lockFd_ = listenFd_ = wakeFd_ = -1;
}

base::Result<void> SingleInstance::HandOver(const fs::path& dir, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  const std::string prefix = "hand over to the running agent: ";
  auto socketPath = SocketPath(dir);
  if (!socketPath) return base::Wrap(prefix, socketPath.error());
  auto addr = socketAddress(*socketPath);
  if (!addr) return base::Wrap(prefix, addr.error());
  auto deadline = Clock::now() + limit;
  auto failErrno = [&](int err, const char* op) {
    return base::Fail(base::Error::Wrap(prefix, base::Error::FromErrno(err, op, socketPath->string())));
  };

  Fd fd;
  // The holder of the lock may not have bound its socket yet, or its queue may be full: retry
  // the connect for a moment.
  for (;;) {
    fd.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd.fd < 0) return failErrno(errno, "socket");
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    ::close(std::exchange(fd.fd, -1));
    if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() >= deadline) {
      return failErrno(err, "connect");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The links carry pairing codes: they go to our own agent or nowhere.
  if (!sameUser(fd.fd)) return base::Fail(prefix + "its socket belongs to another user");

  base::Json list = base::Json::array();
  for (const auto& a : args) list.push_back(a);
  std::string message = base::Marshal(list) + "\n";
  std::string_view rest = message;
  // An answer that comes before the message is sent whole is a refusal: stop sending and read it.
  while (!rest.empty()) {
    pollfd p{fd.fd, POLLIN | POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return failErrno(ETIMEDOUT, "send");
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failErrno(errno, "poll");
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    if ((p.revents & POLLOUT) == 0) continue;
    ssize_t n = ::send(fd.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    if (n < 0) return failErrno(errno, "send");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string answer;
  for (;;) {
    if (answer.find('\n') != std::string::npos || answer.size() > kMaxAnswer) break;
    if (waitFor(fd.fd, POLLIN, -1, deadline) != Wait::Ready) break;
    char buf[256];
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  auto end = answer.find('\n');
  if (end == std::string::npos) return base::Fail(prefix + "no answer");
  std::string_view line = std::string_view(answer).substr(0, end);
  if (line == kAccepted) {
    if (::send(fd.fd, &kConfirm, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return failErrno(errno, "confirm");
    return {};
  }
  if (line.starts_with(kRefused)) return base::Fail(prefix + "refused: " + printable(line.substr(kRefused.size())));
  return base::Fail(prefix + "unexpected answer: " + printable(line));
}

}  // namespace quillpost::platform
