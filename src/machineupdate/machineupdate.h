// The machine-wide updater. A daily scheduled task (kept in the task store, and run by a systemd
// timer) runs the installed program as root with "--machine-update": it checks the update feed, downloads and verifies a newer package, waits
// while any user scans, and hands over to a detached copy of itself ("--machine-update-apply")
// that installs the package for all users and starts the agent again in every session where it
// ran. "--machine-update-setup=1" (or any other value: off) turns the whole feature on or off.
// Outcomes are reported to the server's agent-log endpoint.
//
// The per-user agents share two files with it, in their data folders: "org" (the organisation
// id, written after sign-in) and "scanning" (kept fresh by MarkScanning while a scan runs).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/session/http_client.h"
#include "src/platform/processes.h"
#include "src/platform/profiles.h"
#include "src/platform/registry.h"
#include "src/platform/systemd.h"
#include "src/platform/tasks.h"

namespace quillpost::machineupdate {

// Filled by start-up.
struct Config {
  std::string AppName = "Quillpost.app";  // the name used in reports
  std::string Version;                    // the program's version
  std::string UpdateBase;                 // the update feed
  std::string APIBase;                    // the server API; reports go to it
  // PEM root certificates the package's signature must chain to. Empty: the scheduled run only
  // logs that updates cannot be verified.
  std::string TrustedRoots;
};

// What the modes reach outside the process. The defaults are this machine's; tests replace them.
struct Platform {
  platform::Registry Registry = platform::Registry::Default();
  // Whether the process runs as the system account (root); unset asks the process's user.
  std::function<bool()> IsSystem;
  std::filesystem::path Self;       // the running program; "" for platform::ExePath()
  std::filesystem::path SystemDir;  // where the package installer is; "" for platform::SystemProgramsDir()
  platform::TaskScheduler Tasks = platform::TaskScheduler::Default();
  platform::Systemd Systemd = platform::Systemd::Default();  // runs the task's command on its schedule
  platform::ProfileSource Profiles;  // the users whose "org" and "scanning" files count
  platform::ProcessTable Processes;
  // Starts the agent program for the user of a session; unset: platform::StartInSession.
  std::function<sablekit::base::Result<void>(platform::SessionId, const std::filesystem::path& program,
                                             const std::filesystem::path& workDir)>
      StartInSession;
  const sablekit::session::HTTPClient* HTTP = nullptr;  // null: clients with the calls' own limits
  sablekit::base::Clock* Clock = &sablekit::base::RealClock();
};

// Exit codes of the modes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;

// Runs the machine-update mode that `args` (the arguments after the program name) name, and
// returns the process's exit code; nullopt when they name none and normal start-up goes on:
//   "--machine-update-setup=<v>"                     setup: on when <v> is exactly "1", off otherwise
//   "--machine-update"                               the scheduled run
//   "--machine-update-apply" <package> <sessions>    the apply step (exactly these three)
// A mode started by any user but the system account does nothing and ends with kExitFailed.
std::optional<int> Main(std::span<const std::string> args, const Config& config, const Platform& platform = {});

// Whether automatic machine-wide updates are on: the machine's "AutoUpdate" value is exactly "1".
bool AutoUpdateOn(const platform::Registry& registry = platform::Registry::Default());

// The per-user agent's marker for the updater: now and then every 5 seconds, while `scanning`
// says a scan runs the file at `path` is written empty (0600), which renews its time; once no
// scan runs it is deleted. Deleted when ctx ends, and then it returns.
void MarkScanning(const sablekit::base::Context& ctx, const std::filesystem::path& path,
                  const std::function<bool()>& scanning, sablekit::base::Clock& clock = sablekit::base::RealClock());

}  // namespace quillpost::machineupdate
