// Where this copy of the agent is installed, and the hand-over to a machine-wide copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "src/platform/registry.h"

namespace quillpost::app {

// The installation key, under the machine's root and under the user's.
inline constexpr const char* kInstallKey = "Software\\Vantorium\\Quillpost2";

// The normalised "Path" value of the installation key in `hive`; empty when absent.
std::filesystem::path InstalledDir(const platform::Registry& registry, platform::Hive hive);

// "machine" when exeDir is the machine-wide installation folder, else "user" when it is the
// per-user one, else "" (compared without regard to case; an empty folder matches nothing).
std::string InstallScope(const std::filesystem::path& exeDir, const std::filesystem::path& machineDir,
                         const std::filesystem::path& userDir);

struct HandOverOutcome {
  bool handedOver = false;                          // the machine-wide copy runs: end this process
  std::optional<sablekit::base::Error> startError;  // why it could not be started, for the log
};

// A per-user copy ("user" scope) starts the machine-wide copy's agent program, detached, and
// passes on the positional arguments (pairing links), so that a click on a link is not lost.
// When there is no such copy, or it cannot be started, this copy carries on.
HandOverOutcome DeferToMachineInstall(const std::string& scope, const std::filesystem::path& machineDir,
                                      const std::vector<std::string>& positionals);

}  // namespace quillpost::app
