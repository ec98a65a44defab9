/*
 * Reads process information from a /proc-style tree under root_: each numeric entry is a process,
 * and small text files inside it give its executable, name, session, user, environment and parent.
 * A process can end in the middle of a read, so lookups give nullopt, or a listing skips the
 * entry, instead of failing. EndChildren finds this process's children with ChildrenOf, sends them
 * SIGTERM, waits for them with waitpid every 10 ms, and sends SIGKILL to those still left once its
 * patience runs out.
 */
#include "src/platform/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "sablekit/base/files.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// The value the kernel shows for "no login session" and "no login user".
constexpr std::uint64_t kUnset = 4294967295u;

// The small /proc files read here are far below this.
constexpr std::size_t kSmallFile = 4096;

// Trailing newlines and spaces are trimmed; anything else, such as an empty file, a sign or a
// value beyond 64 bits, gives nullopt. "4294967295\n" gives kUnset.
std::optional<std::uint64_t> readNumber(const fs::path& file) {
  auto text = base::ReadFile(file, base::DefaultFileSystem(), kSmallFile);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

// A replaced or deleted executable still shows its old path, marked at the end.
fs::path withoutDeletedMark(std::string path) {
  constexpr std::string_view kMark = " (deleted)";
  // "/usr/bin/x (deleted)" becomes "/usr/bin/x".
  if (path.ends_with(kMark)) path.resize(path.size() - kMark.size());
  return path;
}

std::optional<int> pidOf(const std::string& name) {
  // Nine digits keep from_chars within int; names such as self fail to parse, and one such as -5
  // parses but is refused by pid <= 0.
  if (name.empty() || name.size() > 9) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path ProcessTable::procDir(int pid) const { return root_ / std::to_string(pid); }

std::optional<SessionId> ProcessTable::sessionIn(const fs::path& dir) const {
  auto id = readNumber(dir / "sessionid");
  if (!id) return std::nullopt;
  // The unset value means the process has no login session and maps to kServicesSession; anything
  // larger gives nullopt.
  if (*id == kUnset) return kServicesSession;
  if (*id > kUnset) return std::nullopt;
  return static_cast<SessionId>(*id);
}

base::Result<std::vector<ProcessEntry>> ProcessTable::Snapshot() const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return base::Fail(base::Error::FromErrorCode(ec, "list processes in", root_.string()));
  std::vector<ProcessEntry> out;
  // An error while advancing ends the whole snapshot, whereas a process that vanishes is only
  // skipped.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::Error::FromErrorCode(ec, "list processes in", root_.string()));
    auto pid = pidOf(it->path().filename().string());
    if (!pid) continue;
    ProcessEntry e{*pid, {}};
    // The executable's file name comes first; comm is the fallback when exe can't be read.
    if (auto image = ImagePath(*pid)) {
      e.name = image->filename().string();
    } else if (auto comm = base::ReadFile(it->path() / "comm", base::DefaultFileSystem(), kSmallFile)) {
      e.name = *comm;
      while (!e.name.empty() && e.name.back() == '\n') e.name.pop_back();
    } else {
      continue;  // ended while the table was read
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<SessionId> ProcessTable::SessionOf(int pid) const { return sessionIn(procDir(pid)); }

// self resolves to whichever process reads it, so this is the caller's own session.
std::optional<SessionId> ProcessTable::OwnSession() const { return sessionIn(root_ / "self"); }

base::Result<fs::path> ProcessTable::ImagePath(int pid) const {
  fs::path link = procDir(pid) / "exe";
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return base::Fail(base::Error::FromErrorCode(ec, "read", link.string()));
  if (target.empty()) return base::Fail(link.string() + " names no executable");
  return withoutDeletedMark(target.string());
}

std::optional<uid_t> ProcessTable::UserOf(int pid) const {
  fs::path dir = procDir(pid);
  // A set loginuid wins; otherwise the first number after Uid: in status, the real uid, is used.
  if (auto login = readNumber(dir / "loginuid"); login && *login < kUnset) return static_cast<uid_t>(*login);
  auto status = base::ReadFile(dir / "status", base::DefaultFileSystem(), 64 * 1024);
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // 5 is the length of "\nUid:".
  std::size_t i = at + 5;
  while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(status->data() + i, status->data() + status->size(), uid);
  if (ec != std::errc() || end == status->data() + i) return std::nullopt;
  return uid;
}

base::Result<std::vector<std::string>> ProcessTable::Environment(int pid) const {
  // Entries are separated by NUL; empty entries are dropped, and a last entry without a NUL is
  // kept.
  auto raw = base::ReadFile(procDir(pid) / "environ", base::DefaultFileSystem(), 1 << 20);
  if (!raw) return base::Fail(raw.error());
  std::vector<std::string> out;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    if (!entry.empty()) out.emplace_back(entry);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

base::Result<void> TerminateProcess(int pid) {
  // kill with 0 or a negative pid would signal a process group, so these are refused.
  if (pid <= 0) return base::Fail("terminate: no such process " + std::to_string(pid));
  if (::kill(pid, SIGKILL) != 0) return base::Fail(base::Error::FromErrno(errno, "terminate", std::to_string(pid)));
  return {};
}

std::vector<int> ProcessTable::ChildrenOf(int parent) const {
  std::vector<int> out;
  std::error_code ec;
  // A listing error ends the loop, which returns the children found so far.
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = pidOf(it->path().filename().string());
    if (!pid) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, so the fields count from
    // its last parenthesis.
    auto stat = base::ReadFile(it->path() / "stat", base::DefaultFileSystem(), kSmallFile);
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    // Without at least one byte after ") S " there is no parent pid to read.
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    // For "42 (a) b) S 7 ...", rfind finds the parenthesis before " S " and from_chars reads 7.
    const char* field = stat->data() + close + 4;  // past ") S "
    int ppid = 0;
    const bool read = std::from_chars(field, stat->data() + stat->size(), ppid).ec == std::errc();
    if (read && ppid == parent) out.push_back(*pid);
  }
  return out;
}

void EndChildren(std::chrono::milliseconds patience) {
  // Children are matched by parent pid in the table, so this also finds processes started by
  // libraries.
  std::vector<int> left = ProcessTable().ChildrenOf(::getpid());
  for (int pid : left) (void)::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool killed = false;
  while (!left.empty()) {
    // Reaped here, or by a library's own watch (which leaves nothing for this one to reap).
    std::erase_if(left, [](int pid) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      // ECHILD means nothing is left here to wait for, so the pid counts as gone.
      return r == pid || (r < 0 && errno == ECHILD);
    });
    if (left.empty()) break;
    // SIGKILL is sent only once; after that the loop keeps waiting, with no further deadline,
    // until every child is reaped.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      for (int pid : left) (void)::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillpost::platform
