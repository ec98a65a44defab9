/*
 * Starts a program as the user signed in to a login session. SessionUser takes that user from the
 * first process in the session whose owner can be read. SessionEnvironment builds a fresh
 * environment from the account and copies the desktop variables from one of that user's processes
 * there. StartInSession joins the two, switching user and groups only when the target differs from
 * the effective user. Each function takes its own snapshot of the process table, so the user and
 * the borrowed variables may come from different processes.
 */
#include "src/platform/session_start.h"

#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>

#include "src/platform/process.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// What a program needs from a session to reach its desktop and its user's services.
constexpr std::array<std::string_view, 9> kSessionVariables = {"DISPLAY",
                                                               "WAYLAND_DISPLAY",
                                                               "XAUTHORITY",
                                                               "DBUS_SESSION_BUS_ADDRESS",
                                                               "XDG_SESSION_ID",
                                                               "XDG_SESSION_TYPE",
                                                               "XDG_CURRENT_DESKTOP",
                                                               "XDG_RUNTIME_DIR",
                                                               "LANG"};

}  // namespace

base::Result<UserAccount> SessionUser(const ProcessTable& processes, SessionId session) {
  if (session == kServicesSession) return base::Fail("session 0 has no signed-in user");
  auto snapshot = processes.Snapshot();
  if (!snapshot) return base::Fail(snapshot.error());
  for (const auto& p : *snapshot) {
    // The first process in the session with a readable user decides; later processes, even those
    // of other users, are never looked at.
    if (processes.SessionOf(p.pid) != session) continue;
    auto uid = processes.UserOf(p.pid);
    if (!uid) continue;
    return LookupUser(*uid);
  }
  return base::Fail("session " + std::to_string(session) + " has no signed-in user");
}

std::vector<std::string> SessionEnvironment(const UserAccount& user, const ProcessTable& processes, SessionId session) {
  // The account's own values come first and are never replaced: HOME, USER and SHELL are not in
  // kSessionVariables, and only those keys are borrowed.
  std::vector<std::string> env = {
      "HOME=" + user.home.string(),
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  std::error_code ec;
  fs::path runtime = fs::path("/run/user") / std::to_string(user.uid);
  // The error code keeps a missing or unreadable directory from throwing; either case counts as no
  // runtime directory.
  bool haveRuntime = fs::is_directory(runtime, ec);
  // The first process of the user in the session that shows its environment lends its desktop's.
  std::vector<std::string> borrowed;
  if (auto snapshot = processes.Snapshot()) {
    for (const auto& p : *snapshot) {
      if (processes.SessionOf(p.pid) != session || processes.UserOf(p.pid) != user.uid) continue;
      auto theirs = processes.Environment(p.pid);
      // A process whose environment can't be read, or is empty, is passed over, so the user's next
      // process in the session may lend its variables instead.
      if (!theirs || theirs->empty()) continue;
      for (const auto& entry : *theirs) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key(entry.data(), eq);
        for (auto wanted : kSessionVariables) {
          if (key == wanted) borrowed.push_back(entry);
        }
      }
      // Only one process lends. For the test's environ of DISPLAY, HOME, SECRET and LANG, borrowed
      // ends as DISPLAY=:3 and LANG=de_DE.UTF-8.
      break;
    }
  }
  bool borrowedRuntime = false;
  for (const auto& b : borrowed) borrowedRuntime = borrowedRuntime || b.starts_with("XDG_RUNTIME_DIR=");
  // A borrowed XDG_RUNTIME_DIR takes precedence; /run/user/<uid> is the fallback, added only when
  // that directory exists.
  if (haveRuntime && !borrowedRuntime) env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env.insert(env.end(), borrowed.begin(), borrowed.end());
  return env;
}

base::Result<void> StartInSession(const ProcessTable& processes, SessionId session, const fs::path& program,
                                  const fs::path& workDir) {
  auto user = SessionUser(processes, session);
  if (!user) return base::Fail(user.error());
  StartOptions options;
  options.workDir = workDir;
  options.env = SessionEnvironment(*user, processes, session);
  // Starting for the effective user itself needs no privilege and no RunAs, so only a different
  // user brings in the root check and the group lookup.
  if (user->uid != ::geteuid()) {
    if (::geteuid() != 0) return base::Fail("starting a program for " + user->name + " needs root");
    auto groups = GroupsOf(*user);
    if (!groups) return base::Fail(groups.error());
    options.user = RunAs{user->uid, user->gid, *groups};
  }
  return StartDetached(program, {}, options);
}

}  // namespace quillpost::platform
