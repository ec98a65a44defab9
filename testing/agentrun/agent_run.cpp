/*
 * Starts a test program as a forked child with its own environment, stdin from /dev/null, stdout
 * and stderr in one file and an optional address-space cap, then polls for its exit status.
 * AgentWorld builds the home, temp, registry and proxy settings every run sees, and numbers output
 * files so runs never share one. AgentDesktop starts a virtual display, a private bus and a fake
 * watcher, in that order, and lets a test poll the tray menu. Log checks reread the whole log on
 * each poll.
 */
#include "testing/agentrun/agent_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "src/platform/registry.h"

namespace qp_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentRun::AgentRun(const fs::path& exe, const std::vector<std::string>& args, std::vector<std::string> env,
                   const fs::path& output, std::size_t memoryCap)
    : output_(output) {
  // execve takes cargv[0] as the file to run, so exe must be a path; it is not looked up in PATH.
  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves far more address space than any limit allows; it caps single
  // allocations instead (a quarter of the cap: a growing buffer holds two at once).
  if (memoryCap != 0) {
    auto options = std::find_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("ASAN_OPTIONS="); });
    // Shifting by 22 divides bytes by 4 MiB, giving a quarter of the cap in MiB: a 1 GiB cap
    // (1073741824) becomes 256.
    std::string cap = "max_allocation_size_mb=" + std::to_string(memoryCap >> 22);
    if (options == env.end()) {
      env.push_back("ASAN_OPTIONS=" + cap);
    } else {
      *options += ":" + cap;
    }
    // Zeroed so the child skips setrlimit.
    memoryCap = 0;
  }
#endif
  // The char* arrays point into argv and env and are built before fork, so the child allocates
  // nothing; both vectors must stay alive until execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Only async-signal-safe calls in the child: the test program has threads.
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a redirection failure and 127 a failed execve; Wait reports both as ordinary exit
    // codes.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (memoryCap != 0) {
      // Soft and hard limits are equal, so the program cannot raise its own cap.
      rlimit cap{memoryCap, memoryCap};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

// A child still running or not yet reaped is killed and reaped here; once waitEnd has collected
// it, pid_ is -1 and nothing is sent.
AgentRun::~AgentRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void AgentRun::Signal(int sig) {
  // Does nothing once the child is reaped, so the signal cannot reach a reused pid.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> AgentRun::Wait(std::chrono::milliseconds limit) {
  // Returns nullopt both on timeout and on death by a signal; EndSignal tells the latter apart.
  if (!waitEnd(limit) || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool AgentRun::Ends(std::chrono::milliseconds limit) { return waitEnd(limit); }

std::optional<int> AgentRun::EndSignal() const {
  // Reads only a status recorded by an earlier wait; it does not poll itself.
  if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
  return WTERMSIG(*status_);
}

std::string AgentRun::Output() const { return ReadFile(output_); }

bool AgentRun::waitEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks at least once: a limit of zero asks whether it has ended by now.
  while (!status_) {
    int status;
    // WNOHANG returns 0 while the child runs; polling every 10 ms, the wait can overrun the limit
    // by about one sleep.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_.has_value();
}

// Writes each argument on its own line, then the handed= line, to "<script>.argv" through a
// temporary file and mv, so a reader never sees a half-written file.
void WriteHandOverRecorder(const fs::path& path) {
  WriteFile(path,
            "#!/bin/sh\n"
            "out=\"$0.argv\"\n"
            "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'handed=%s\\n' \"$QUILLPOST_HANDED_ARGS\"; }"
            " > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  fs::permissions(path, fs::perms(0755));
}

AgentWorld::AgentWorld(fs::path program) : exe(std::move(program)) {
  fs::create_directories(home);
  fs::create_directories(tmp / "t");
}

std::vector<std::string> AgentWorld::env() const {
  std::vector<std::string> e = {
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "TMPDIR=" + (tmp / "t").string(),
      std::string(quillpost::platform::kRegistryRootVariable) + "=" + (tmp / "registry").string(),
      "PATH=/usr/bin:/bin",
      // The build's own hosts (update feed, telemetry, logs) are placeholders: their requests go
      // to a proxy that refuses at once, so no lookup or connection leaves the machine. Loopback
      // (the fake server, the data port) is reached directly.
      "http_proxy=http://127.0.0.1:9",
      "https_proxy=http://127.0.0.1:9",
      "no_proxy=127.0.0.1,localhost,::1",
  };
  // Sanitizer options from the test's own environment are passed on to the child.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
  }
  return e;
}

std::unique_ptr<AgentRun> AgentWorld::start(const std::vector<std::string>& args, std::vector<std::string> extraEnv,
                                            std::size_t memoryCap) {
  std::vector<std::string> e = env();
  // Later entries win: a test may move a folder of env().
  for (auto& x : extraEnv) {
    // The name keeps its '=', so "HOME=/x" replaces only HOME= entries and leaves HOMEDIR= alone.
    auto name = x.substr(0, x.find('=') + 1);
    std::erase_if(e, [&](const std::string& have) { return have.starts_with(name); });
    e.push_back(x);
  }
  // runs++ gives each run its own file: output-0, output-1 and so on.
  return std::make_unique<AgentRun>(exe, args, e, tmp / ("output-" + std::to_string(runs++)), memoryCap);
}

bool AgentWorld::logShows(std::string_view needle, std::size_t times, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The count covers the whole log file, so earlier matching lines count toward times.
  while (logCount(needle) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t AgentWorld::logCount(std::string_view needle) const {
  std::string text = ReadFile(log);
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qp_testing

namespace qp_testing {

std::unique_ptr<AgentDesktop> AgentDesktop::Start(std::string* why) { return Start(why, FakeWatcher::Options{}); }

std::unique_ptr<AgentDesktop> AgentDesktop::Start(std::string* why, FakeWatcher::Options host) {
  auto desktop = std::make_unique<AgentDesktop>();
  desktop->display = VirtualDisplay::Start(why);
  if (!desktop->display) return nullptr;
  desktop->bus = PrivateBus::Start(why);
  // The watcher needs the bus address, so the order is fixed; on any failure the parts already
  // started are freed with desktop.
  if (!desktop->bus) return nullptr;
  desktop->watcher = FakeWatcher::Start(desktop->bus->Address(), why, host);
  if (!desktop->watcher) return nullptr;
  return desktop;
}

std::vector<std::string> AgentDesktop::env() const {
  return {"DISPLAY=" + display->Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(), "NO_AT_BRIDGE=1"};
}

// The library path is a string literal joined at compile time; the entry is meant to go in start's
// extraEnv.
std::vector<std::string> AgentDesktop::FirstTrayItemLosesItsRace() { return {"LD_PRELOAD=" QP_TRAY_RACE_LIB}; }

bool AgentDesktop::menuShows(const std::string& label, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto item = watcher->WaitForItem(limit);
  if (!item) return false;
  // The menu is checked at least once even if waiting for the item used up the deadline, then
  // rechecked every 50 ms.
  do {
    for (const auto& entry : watcher->Menu(*item)) {
      if (entry.Label == label) return true;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace qp_testing
