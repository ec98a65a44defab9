/*
 * Reads the installation folder from the registry, tells whether the running copy sits in the
 * machine-wide or the per-user installation folder, and lets a per-user copy start the
 * machine-wide agent program, detached, with the positional arguments passed in one environment
 * variable.
 */
#include "src/app/install.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "src/app/options.h"
#include "src/platform/names.h"
#include "src/platform/process.h"
#include "src/platform/programs.h"

namespace quillpost::app {

namespace fs = std::filesystem;

fs::path InstalledDir(const platform::Registry& registry, platform::Hive hive) {
  auto value = registry.GetString(hive, kInstallKey, "Path");
  // An absent value and an empty one both give an empty path.
  if (!value || value->empty()) return {};
  return platform::CleanPath(*value);
}

std::string InstallScope(const fs::path& exeDir, const fs::path& machineDir, const fs::path& userDir) {
  if (platform::SameFolder(exeDir, machineDir)) return "machine";
  if (platform::SameFolder(exeDir, userDir)) return "user";
  return "";
}

HandOverOutcome DeferToMachineInstall(const std::string& scope, const fs::path& machineDir,
                                      const std::vector<std::string>& positionals) {
  // Only a per-user copy with a known machine-wide folder hands over.
  if (scope != "user" || machineDir.empty()) return {};
  fs::path program = machineDir / platform::kAgentProgram;
  std::error_code ec;
  // A missing program, or an error looking at it, means carry on.
  if (!fs::is_regular_file(program, ec)) return {};
  // The links go in its environment, not its command line, which every user can read. After "--",
  // none is taken for an option.
  std::vector<std::string> handed = {"--"};
  handed.insert(handed.end(), positionals.begin(), positionals.end());
  const std::string name = platform::kHandedArgumentsVariable;
  std::vector<std::string> env;
  // Copies the current environment minus any earlier value of the hand-over variable, so exactly
  // one is passed.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name + "=")) env.emplace_back(*e);
  }
  env.push_back(name + "=" + EncodeHandedArguments(handed));
  // No command-line arguments are given; on failure the error is returned for the log.
  if (auto started = platform::StartDetached(program, {}, {.env = std::move(env)}); !started) {
    return {false, started.error()};
  }
  return {true, std::nullopt};
}

}  // namespace quillpost::app
