#include "src/platform/installer.h"

#include <cstdlib>

#include "src/platform/process.h"

namespace quillpost::platform {

namespace base = sablekit::base;

std::filesystem::path SystemProgramsDir() {
  const char* root = std::getenv("QUILLPOST_SYSTEM_ROOT");
  if (root != nullptr && *root != '\0') return std::filesystem::path(root) / "System32";
  return "/usr/lib/quillpost/system";
}

std::filesystem::path UserTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::vector<std::string> PackageInstallArgs(const std::filesystem::path& package, const std::filesystem::path& log) {
  return {"/i", package.string(), "/qn", "/norestart", "/l*v", log.string()};
}

base::Result<PackageInstallCommand> ParsePackageInstallArgs(const std::vector<std::string>& args) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  PackageInstallCommand cmd;
  bool have_package = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt = lower(args[i]);
    bool takes_value = opt == "/i" || opt == "/l*v";
    if (takes_value && (i + 1 >= args.size() || args[i + 1].empty())) return base::Fail(args[i] + " needs a path");
    if (opt == "/i") {
      if (have_package) return base::Fail("/i given twice");
      cmd.package = args[++i];
      have_package = true;
    } else if (opt == "/l*v") {
      cmd.log = args[++i];
    } else if (opt == "/qn") {
      cmd.quiet = true;
    } else if (opt == "/norestart") {
      cmd.no_restart = true;
    } else {
      return base::Fail("unsupported argument \"" + args[i] + "\"");
    }
  }
  if (!have_package) return base::Fail("no package given (/i)");
  return cmd;
}

base::Result<void> StartPackageInstall(const std::filesystem::path& system_dir, const std::filesystem::path& package,
                                       const std::filesystem::path& log) {
  return StartDetached(system_dir / kPackageInstallerProgram, PackageInstallArgs(package, log));
}

}  // namespace quillpost::platform
