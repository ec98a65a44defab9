#include "src/scan/twain/twain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace quillpost::scan::twain {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The most a reply may hold, and a line of the helper's output.
constexpr std::size_t kMaxReply = std::size_t{16} << 20;
constexpr std::size_t kMaxLine = 64 * 1024;

// Marks a failure that came from waiting too long, after which the helper is restarted.
struct TimedOut : base::ErrorDetail {};

base::Error timeoutError(const std::string& what) {
  return base::Error(what + ": timed out", std::make_shared<TimedOut>());
}

bool isTimeout(const base::Error& e) { return e.As<TimedOut>() != nullptr; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The member of a reply object whose key matches regardless of case.
const base::Json* field(const base::Json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == key && !it->is_null()) return &*it;
  }
  return nullptr;
}

base::Result<std::string> textField(const base::Json& obj, std::string_view key, bool required) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) {
    if (required) return base::Fail("missing \"" + std::string(key) + "\"");
    return std::string();
  }
  // Appended, not "\"" + std::string(key): GCC 12 warns falsely (-Wrestrict) on that in optimised builds.
  if (!v->is_string()) return base::Fail(std::string(1, '"').append(key).append("\" is not text"));
  return v->get<std::string>();
}

int msec(base::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000'000));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

// One running helper process: its output reader and its waiter.
struct Client::Proc {
  pid_t pid = -1;
  fs::path dir;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;   // guarded by mu
  bool exited = false;  // guarded by mu; set before the process is reaped, so its pid is still ours until then
  int out = -1;         // read end of its output
  std::jthread waiter;
  std::jthread reader;

  ~Proc() {
    Kill();
    // Members are destroyed in reverse order: the reader stops first, then the waiter sees the end.
    if (reader.joinable()) {
      reader.request_stop();
      reader.join();
    }
    if (waiter.joinable()) waiter.join();
    if (out >= 0) ::close(out);
  }

  void Kill() {
    std::lock_guard lock(mu);
    if (!exited && pid > 0) {
      // Its own process group: whatever the helper started goes with it.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  bool Exited() {
    std::lock_guard lock(mu);
    return exited;
  }
  bool WaitExited(base::Duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return exited; });
  }
};

Client::~Client() {
  std::lock_guard lock(slotMu_);
  if (proc_) {
    proc_->Kill();
    proc_.reset();
  }
}

sablekit::log::Logger Client::logger() const { return Log ? *Log : sablekit::log::Default(); }

fs::path Client::SocketPath() const { return SocketDir / (Pipe + std::to_string(::getpid())); }

std::string Client::HelperID(const std::string& id) const {
  std::string rest = id.starts_with(Prefix) ? id.substr(Prefix.size()) : id;
  return "tw-" + rest;
}

std::string Client::ClientID(const std::string& helperId) const {
  std::string rest = helperId.starts_with("tw-") ? helperId.substr(3) : helperId;
  return Prefix + rest;
}

base::Result<void> EnsurePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::Fail("socket folder " + dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::Fail("socket folder " + dir.string() + " belongs to another user");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", dir.string()));
  }
  return {};
}

base::Result<void> Client::start(const base::Context& ctx) {
  if (proc_ && proc_->Exited()) proc_.reset();
  if (proc_) return {};

  auto dir = Dir ? Dir(ctx) : base::Result<fs::path>(base::Fail("no TWAIN helper folder"));
  if (!dir) return base::Fail(dir.error());
  if (auto ok = EnsurePrivateDir(SocketDir); !ok) return base::Wrap("start TWAIN helper: ", ok.error());
  const fs::path socket = SocketPath();
  if (socket.string().size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Fail("start TWAIN helper: socket path too long: " + socket.string());
  }
  // A socket left by a helper that ended would only be refused; the new helper makes its own.
  ::unlink(socket.c_str());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return base::Wrap("start TWAIN helper: ", base::Error::FromErrno(errno, "pipe"));
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  const fs::path program = *dir / Exe;
  std::vector<std::string> argStore{program.string(), std::to_string(::getpid())};
  std::vector<std::string> envStore;
  const std::string envKey = std::string(kPipeEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(envKey)) envStore.emplace_back(*e);
  }
  envStore.push_back(envKey + socket.string());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::Wrap("start TWAIN helper: ", base::Error::FromErrno(err, "exec", program.string()));

  auto proc = std::make_shared<Proc>();
  proc->pid = pid;
  proc->dir = *dir;
  proc->out = readEnd.release();
  Proc* p = proc.get();
  proc->waiter = std::jthread([p] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(p->mu);
      p->exited = true;
    }
    int status = 0;
    ::waitpid(p->pid, &status, 0);
    p->cv.notify_all();
  });
  sablekit::log::Logger log = logger();
  std::string exe = Exe;
  proc->reader = std::jthread([p, log, exe](std::stop_token stop) {
    std::string pending;
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd pfd{p->out, POLLIN, 0};
      int r = ::poll(&pfd, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(p->out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos || pending.size() > kMaxLine) {
        std::size_t len = nl == std::string::npos ? kMaxLine : nl;
        std::string line = pending.substr(0, len);
        pending.erase(0, nl == std::string::npos ? len : len + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Ready") {
          std::lock_guard lock(p->mu);
          p->ready = true;
          p->cv.notify_all();
        } else {
          log.Info(exe, {{"line", line}});
        }
      }
    }
  });
  // Only the helper holds the writing end now, so its end is the reader's end of input.
  writeEnd.reset();

  std::unique_lock lock(proc->mu);
  bool settled = proc->cv.wait_for(lock, Times.Start, [&] { return proc->ready || proc->exited; });
  if (settled && proc->ready) {
    lock.unlock();
    proc_ = std::move(proc);
    return {};
  }
  lock.unlock();
  if (settled) return base::Fail("TWAIN helper exited during startup");
  proc->Kill();
  return base::Fail("TWAIN helper did not start");
}

void Client::kill() {
  if (!proc_) return;
  proc_->Kill();
  proc_->WaitExited(Times.KillWait);
  proc_.reset();
}

base::Result<base::Json> Client::roundTrip(const base::Context& ctx, const std::string& body) {
  const fs::path path = SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return base::Fail("TWAIN helper socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());

  const auto connectDeadline = Clock::now() + Times.ConnectWindow;
  int raw = -1;
  for (;;) {
    raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
    auto io = std::chrono::duration_cast<std::chrono::microseconds>(Times.IO);
    timeval tv{static_cast<time_t>(io.count() / 1'000'000), static_cast<suseconds_t>(io.count() % 1'000'000)};
    // A connection to a socket whose queue is full waits up to this long.
    ::setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    ::close(raw);
    if ((err == ENOENT || err == ECONNREFUSED) && Clock::now() < connectDeadline) {
      if (ctx.WaitFor(Times.ConnectRetry)) return base::Fail(ctx.Err().value_or(base::Canceled()));
      continue;
    }
    if (err == EAGAIN || err == EINPROGRESS || err == ETIMEDOUT)
      return base::Fail(timeoutError("connect to TWAIN helper"));
    return base::Fail(base::Error::FromErrno(err, "connect", path.string()));
  }
  Fd fd(raw);

  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "TWAIN helper peer"));
  }
  if (peer.uid != ::geteuid()) {
    return base::Fail("TWAIN helper socket is held by another user (uid " + std::to_string(peer.uid) + ")");
  }

  // A cancelled caller ends the exchange at once.
  auto wake = ctx.OnDone([s = fd.get()] { ::shutdown(s, SHUT_RDWR); });
  const auto ioDeadline = Clock::now() + Times.IO;
  auto remaining = [&] { return msec(ioDeadline - Clock::now()); };

  std::size_t sent = 0;
  while (sent < body.size()) {
    pollfd pfd{fd.get(), POLLOUT, 0};
    int r = ::poll(&pfd, 1, remaining());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return base::Fail(timeoutError("write to TWAIN helper"));
    ssize_t n = ::send(fd.get(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Canceled()));
      return base::Fail(base::Error::FromErrno(errno, "write to TWAIN helper"));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);

  std::string reply;
  std::optional<base::Error> readErr;
  char buf[16 * 1024];
  for (;;) {
    pollfd pfd{fd.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, remaining());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      readErr = timeoutError("read from TWAIN helper");
      break;
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      readErr = base::Error::FromErrno(errno, "read from TWAIN helper");
      break;
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReply) {
      readErr = base::Error("TWAIN helper response too large");
      break;
    }
  }
  // Valid JSON is the reply even when the read then failed.
  if (auto j = base::ParseJson(reply)) return *j;
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Canceled()));
  if (readErr) return base::Fail(*readErr);
  return base::Fail("empty TWAIN helper response");
}

base::Result<base::Json> Client::request(const base::Context& ctx, const std::string& cmd, const base::Json& args,
                                         std::shared_ptr<Proc>* used) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(slotMu_);
    slotCv_.notify_all();
  });
  {
    std::unique_lock lock(slotMu_);
    slotCv_.wait(lock, [&] { return !slotHeld_ || ctx.Done(); });
    if (slotHeld_) return base::Wrap("TWAIN helper busy: ", ctx.Err().value_or(base::Canceled()));
    slotHeld_ = true;
  }
  struct Release {
    Client* c;
    ~Release() {
      {
        std::lock_guard lock(c->slotMu_);
        c->slotHeld_ = false;
      }
      c->slotCv_.notify_all();
    }
  } release{this};

  base::OrderedJson req = base::OrderedJson::object();
  req["Args"] = base::OrderedJson(args);
  req["Cmd"] = cmd;
  const std::string body = base::Marshal(req);

  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto started = start(ctx); !started) {
      last = started.error();
      continue;
    }
    auto reply = roundTrip(ctx, body);
    if (reply) {
      if (used != nullptr) *used = proc_;
      return reply;
    }
    last = reply.error();
    if (ctx.Done()) break;
    if (isTimeout(reply.error())) {
      logger().Info(Exe + " did not answer; restarting it", {{"cmd", cmd}});
      kill();
    }
  }
  return base::Fail(*last);
}

base::Result<std::vector<Device>> Client::List(const base::Context& ctx) {
  auto reply = request(ctx, "Scanners", nullptr);
  if (!reply) return base::Fail(reply.error());
  if (!reply->is_array()) return base::Fail("decode TWAIN scanners: not a list");
  std::vector<Device> out;
  for (const auto& entry : *reply) {
    if (!entry.is_object()) return base::Fail("decode TWAIN scanners: an entry is not an object");
    auto id = textField(entry, "id", true);
    auto name = textField(entry, "name", false);
    auto driver = textField(entry, "twaindriver", false);
    for (auto* r : {&id, &name, &driver}) {
      if (!*r) return base::Wrap("decode TWAIN scanners: ", r->error());
    }
    out.push_back(Device{ClientID(*id), *name + Suffix, *driver});
  }
  return out;
}

base::Result<std::vector<Prop>> Client::Settings(const base::Context& ctx, const std::string& id) {
  auto reply = request(ctx, "Settings", base::Json::array({HelperID(id)}));
  if (!reply) return base::Fail(reply.error());
  if (!reply->is_array()) return base::Fail("decode TWAIN settings: not a list");
  std::vector<Prop> out;
  for (const auto& entry : *reply) {
    if (!entry.is_object()) return base::Fail("decode TWAIN settings: an entry is not an object");
    Prop p;
    auto pid = textField(entry, "id", false);
    auto name = textField(entry, "name", false);
    auto ro = textField(entry, "readonly", false);
    for (auto* r : {&pid, &name, &ro}) {
      if (!*r) return base::Wrap("decode TWAIN settings: ", r->error());
    }
    p.Id = *pid;
    p.Name = *name;
    p.ReadOnly = *ro == "1";
    if (const base::Json* v = field(entry, "value")) p.Value = *v;
    if (const base::Json* o = field(entry, "options")) {
      if (!o->is_array()) return base::Fail("decode TWAIN settings: \"Options\" is not a list");
      for (const auto& opt : *o) p.Options.push_back(opt);
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<void> Client::Stop(const std::string& id) {
  bool already = false;
  {
    std::lock_guard lock(scanMu_);
    if (auto it = stopping_.find(id); it != stopping_.end()) {
      already = it->second;
      it->second = true;
    }
  }
  if (already) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), Times.StopLimit);
  auto reply = request(ctx, "Stop", base::Json::array({HelperID(id)}));
  cancel();
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<void> Client::Scan(const base::Context& ctx, const std::string& id, const scan::Settings& settings,
                                const PageFunc& onPage) {
  {
    std::lock_guard lock(scanMu_);
    // Two scans of one device would share the helper's folder and take each other's pages.
    if (stopping_.contains(id)) return base::Fail(Busy());
    stopping_[id] = false;
  }
  struct Free {
    Client* c;
    const std::string& id;
    ~Free() {
      std::lock_guard lock(c->scanMu_);
      c->stopping_.erase(id);
    }
  } free{this, id};

  base::OrderedJson text = base::OrderedJson::object();
  text["BitDepthReduction"] = settings.BitDepthReduction;
  text["DPI"] = settings.DPI;
  text["PixelType"] = settings.PixelType;
  text["Size"] = settings.Size;
  // A whole threshold is written as a whole number ("128", not "128.0"), as the helper reads it.
  if (std::trunc(settings.Threshold) == settings.Threshold && std::abs(settings.Threshold) < 1e15) {
    text["Threshold"] = static_cast<std::int64_t>(settings.Threshold);
  } else {
    text["Threshold"] = settings.Threshold;
  }
  std::shared_ptr<Proc> proc;
  auto reply = request(ctx, "Scan", base::Json::array({HelperID(id), base::Marshal(text)}), &proc);
  if (!reply) return base::Fail(reply.error());
  if (!reply->is_string() || reply->get<std::string>().empty()) {
    return base::Fail("the scanner could not start; check that it is on and has paper");
  }
  fs::path folder = reply->get<std::string>();
  if (folder.is_relative() && proc) folder = proc->dir / folder;

  std::set<std::string> delivered;
  std::map<std::string, std::uintmax_t> sizes;
  int counter = 0;
  std::optional<Clock::time_point> stopTime;

  auto collect = [&](bool final) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(".jpg") && name != "done.jpg" && !delivered.contains(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::error_code sizeEc;
      auto size = fs::file_size(folder / name, sizeEc);
      if (sizeEc) continue;
      if (!final) {
        auto it = sizes.find(name);
        bool steady = it != sizes.end() && it->second == size;
        if (size == 0 || !steady) {
          // This page is still being written; later ones wait so that pages never arrive out of order.
          sizes[name] = size;
          return;
        }
      }
      delivered.insert(name);
      onPage(Page{counter++, folder / name, {}, false});
      std::error_code rmEc;
      fs::remove(folder / name, rmEc);
    }
  };

  const fs::path done = folder / "done.jpg";
  for (;;) {
    if (ctx.Done() && !stopTime) {
      (void)Stop(id);
      stopTime = Clock::now();
    }
    std::error_code ec;
    if (fs::exists(done, ec)) {
      collect(true);
      fs::remove(done, ec);
      return {};
    }
    if (proc && proc->Exited()) {
      collect(true);
      return base::Fail("TWAIN helper exited during the scan");
    }
    collect(false);
    {
      std::lock_guard lock(scanMu_);
      if (stopping_[id] && !stopTime) stopTime = Clock::now();
    }
    if (stopTime && Clock::now() - *stopTime > Times.StopGrace) {
      collect(true);
      return {};
    }
    // After a cancel the context no longer waits, so the pace is kept by a plain sleep.
    if (ctx.Done()) {
      std::this_thread::sleep_for(Times.Poll);
    } else {
      (void)ctx.WaitFor(Times.Poll);
    }
  }
}

}  // namespace quillpost::scan::twain
