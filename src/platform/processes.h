// The process table: snapshots of the running processes, their login sessions, executables and
// users, read from a /proc tree (the system's, or one a test builds).
//
// A session here is the kernel's audit login session (/proc/<pid>/sessionid), which every login
// (console, desktop, remote) gets once. Processes started outside any login (services, the boot)
// have none; they form the services session 0, as services do elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

using SessionId = std::uint32_t;

// The session of processes that belong to no login.
inline constexpr SessionId kServicesSession = 0;

struct ProcessEntry {
  int pid = 0;
  std::string name;  // the executable's file name
};

class ProcessTable {
 public:
  ProcessTable() : root_("/proc") {}
  explicit ProcessTable(std::filesystem::path root) : root_(std::move(root)) {}

  // Every process that could be read now. The name is the executable's file name, or the kernel's
  // short name when the executable cannot be read (kernel threads, another user's process).
  sablekit::base::Result<std::vector<ProcessEntry>> Snapshot() const;

  // The process's session; nullopt when it cannot be read (the process ended, or is hidden).
  std::optional<SessionId> SessionOf(int pid) const;
  // The session of the process the table calls "self" (this process in the system's table).
  std::optional<SessionId> OwnSession() const;
  // The full path of the process's executable (without the " (deleted)" mark of a replaced file).
  sablekit::base::Result<std::filesystem::path> ImagePath(int pid) const;
  // The user the process belongs to: its login user when it has one, else its real user.
  std::optional<uid_t> UserOf(int pid) const;
  // The process's environment ("NAME=value" entries).
  sablekit::base::Result<std::vector<std::string>> Environment(int pid) const;
  // The processes whose parent is `parent`, as far as they can be read.
  std::vector<int> ChildrenOf(int parent) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path procDir(int pid) const;
  std::optional<SessionId> sessionIn(const std::filesystem::path& dir) const;

  std::filesystem::path root_;
};

// Asks every child of this process to end (SIGTERM) and waits until each has ended, killing those
// still there after `patience`. For the end of the agent's run: the web view's helper processes
// otherwise outlive it by seconds, and whoever stopped the agent sees them as its own.
void EndChildren(std::chrono::milliseconds patience);

// Ends the process at once (it cannot clean up), as a forced termination does.
sablekit::base::Result<void> TerminateProcess(int pid);

}  // namespace quillpost::platform
