// The package installer: the system's installer program, started detached so that it can replace
// the agent while it runs. It is looked up in the system programs folder, which tests point
// elsewhere to supply a program of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// The installer program's file name ("msiexec.exe" on Windows).
inline constexpr std::string_view kPackageInstallerProgram = "msiexec";

// The folder of system programs: "System32" under $QUILLPOST_SYSTEM_ROOT when set (the system
// folder), else /usr/lib/quillpost/system.
std::filesystem::path SystemProgramsDir();

// The user's temporary folder: $TMPDIR when set, else /tmp.
std::filesystem::path UserTempDir();

// The installer's arguments for a quiet install of `package` without restart, with a verbose log:
// "/i", package, "/qn", "/norestart", "/l*v", log.
std::vector<std::string> PackageInstallArgs(const std::filesystem::path& package, const std::filesystem::path& log);

// What a package installer was asked to do, for the argument subset the agent uses.
struct PackageInstallCommand {
  std::filesystem::path package;  // "/i <package>"
  std::filesystem::path log;      // "/l*v <log>"; empty without
  bool quiet = false;             // "/qn"
  bool no_restart = false;        // "/norestart"
};

// Reads an installer's arguments (argv[1]...): options are matched without case, "/i" is required,
// and anything outside the subset is an error naming it, so a stand-in never half-understands.
sablekit::base::Result<PackageInstallCommand> ParsePackageInstallArgs(const std::vector<std::string>& args);

// Starts the installer from `system_dir` on `package`, detached (see StartDetached), and returns
// without waiting for it. A program that cannot be started is the error.
sablekit::base::Result<void> StartPackageInstall(const std::filesystem::path& system_dir,
                                                 const std::filesystem::path& package,
                                                 const std::filesystem::path& log);

}  // namespace quillpost::platform
