// The package installer: the system's installer program, started detached so that it can replace
// the agent while it runs. It is looked up in the system programs folder, which tests point
// elsewhere to supply a program of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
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

// The installer's result codes, as its library functions return them and its program exits with.
inline constexpr unsigned kInstallSuccess = 0;
inline constexpr unsigned kInstallMoreData = 234;           // the value does not fit the buffer
inline constexpr unsigned kInstallNoMoreItems = 259;        // an enumeration is past its end
inline constexpr unsigned kInstallUnknownProduct = 1605;    // the product is not installed
inline constexpr unsigned kInstallUnknownProperty = 1608;   // the product has no such property
inline constexpr unsigned kInstallBadConfiguration = 1610;  // the installer's database is damaged
inline constexpr unsigned kInstallAlreadyRunning = 1618;    // another installation is in progress
inline constexpr unsigned kInstallRebootInitiated = 1641;   // success; a restart was started
inline constexpr unsigned kInstallRebootRequired = 3010;    // success; a restart is needed
inline constexpr unsigned kInstallFailure = 1603;           // the installation failed

// A program's exit status has 8 bits here, too few for the installer's result codes: the
// installer program exits with a small status for each result the agent tells apart (0 success,
// 1 failure, 2 unknown product, 3 already running, 4 restart started, 5 restart needed), and any
// other status stands for itself.
unsigned InstallerResult(int exitStatus);
int InstallerExitStatus(unsigned result);

// Installation contexts, combined as masks in enumerations.
inline constexpr unsigned kContextUserManaged = 1;
inline constexpr unsigned kContextUserUnmanaged = 2;
inline constexpr unsigned kContextMachine = 4;

// The environment variable that names the installer database's file.
inline constexpr const char* kInstallerDatabaseVariable = "QUILLPOST_INSTALLER_DB";

// One installed product: its code (braces included), context and properties ("ProductName",
// "Publisher", "VersionString", ...).
struct InstalledProduct {
  std::string code;
  unsigned context = kContextUserUnmanaged;
  std::map<std::string, std::string> properties;
};

// The installer database stand-in: the products installed for the current user, one JSON file
// {"products": [{"code": ..., "context": 2, "properties": {...}}]}, read afresh at every call and
// answered with the installer's own result codes.
class InstallerDatabase {
 public:
  explicit InstallerDatabase(std::filesystem::path file) : file_(std::move(file)) {}

  // The current user's database: $QUILLPOST_INSTALLER_DB, else "Vantorium/Installer/products.json"
  // in the roaming application-data folder.
  static InstallerDatabase Default();

  struct Enumerated {
    unsigned result = kInstallNoMoreItems;
    std::string code;
    unsigned context = 0;
  };
  // The index-th product (from 0) of those whose context is in `contextMask`: kInstallSuccess with
  // its code and context, kInstallNoMoreItems past the end, kInstallBadConfiguration when the
  // database cannot be read.
  Enumerated EnumProducts(std::size_t index, unsigned contextMask) const;

  struct Property {
    unsigned result = kInstallUnknownProduct;
    std::string value;       // with kInstallSuccess
    std::size_t length = 0;  // the value's length in characters, also with kInstallMoreData
  };
  // A property of the product installed in `context`, for a buffer of `capacity` characters
  // (its terminator included): kInstallMoreData when the value does not fit.
  Property ProductInfo(std::string_view code, unsigned context, std::string_view property, std::size_t capacity) const;

  // Records a product, replacing one with the same code and context.
  sablekit::base::Result<void> Add(const InstalledProduct& product) const;
  // kInstallSuccess, or kInstallUnknownProduct when it was not installed.
  sablekit::base::Result<unsigned> Remove(std::string_view code) const;

  const std::filesystem::path& File() const { return file_; }

 private:
  sablekit::base::Result<std::vector<InstalledProduct>> load() const;
  sablekit::base::Result<void> save(const std::vector<InstalledProduct>& products) const;

  std::filesystem::path file_;
};

}  // namespace quillpost::platform
