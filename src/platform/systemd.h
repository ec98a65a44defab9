// The system's service manager, for programs that must run on a schedule as root: unit files in
// the folder of system units, a timer enabled by the link systemd's own "enable" makes, and a
// reload of the manager when it is running. All paths hang off one root so that tests can supply
// their own folders and their own control program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace quillpost::platform {

// The environment variable that names the root under which the manager's folders and control
// program are looked up ("" or unset: the machine's own, "/").
inline constexpr const char* kSystemdRootVariable = "QUILLPOST_SYSTEMD_ROOT";

class Systemd {
 public:
  explicit Systemd(std::filesystem::path root) : root_(std::move(root)) {}

  // The machine's: under $QUILLPOST_SYSTEMD_ROOT when set, else under "/".
  static Systemd Default();

  // Where system units are installed: <root>/etc/systemd/system.
  std::filesystem::path UnitDir() const { return root_ / "etc/systemd/system"; }
  // Exists while systemd runs the machine: <root>/run/systemd/system.
  std::filesystem::path RunningMark() const { return root_ / "run/systemd/system"; }
  // The control program: <root>/usr/bin/systemctl.
  std::filesystem::path ControlProgram() const { return root_ / "usr/bin/systemctl"; }

  // Whether systemd runs the machine.
  bool Running() const;

  // Writes the unit file `name` (such as "x.service"), readable by everyone (0644), atomically.
  sablekit::base::Result<void> WriteUnit(std::string_view name, std::string_view text) const;
  // Enables the timer `name` as "systemctl enable" does: a link to it in timers.target.wants.
  sablekit::base::Result<void> EnableTimer(std::string_view name) const;
  // Removes the unit files and any links to them in the .wants folders; missing ones are no error.
  sablekit::base::Result<void> RemoveUnits(const std::vector<std::string>& names) const;

  // Runs the control program with `args`, for at most 30 seconds (call it only while Running). An
  // exit code other than 0 is an error: "systemctl <args>: exit status <n>".
  sablekit::base::Result<void> Control(const sablekit::base::Context& ctx, const std::vector<std::string>& args) const;

 private:
  std::filesystem::path root_;
};

// One command line of ExecStart=: each word in double quotes and escaped so that systemd takes it
// literally. Refused: a control character anywhere, and a program path with a quote or a backslash
// (systemd runs no such program).
sablekit::base::Result<std::string> ExecLine(const std::vector<std::string>& words);

}  // namespace quillpost::platform
