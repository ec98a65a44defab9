/*
 * Lists and uninstalls the two earlier editions installed for the current user. Installed walks
 * the installer's per-user products and keeps only those whose exact name and publisher match,
 * reading each version along the way. Remove first prepares by edition: the remote-desktop edition
 * is refused while a remote-desktop client runs, and the web edition has its agent processes in
 * this session ended; each also has its downloaded packages deleted. It then runs the package
 * installer silently with a verbose log in the temporary folder and maps its exit code to success,
 * ErrRemoteDesktopOpen or a wrapped error.
 */
#include "src/legacy/legacy.h"

#include <fnmatch.h>

#include <system_error>

#include "src/platform/names.h"
#include "src/platform/process.h"
#include "src/platform/registry_keys.h"
#include "src/platform/temp_folder.h"

namespace quillpost::legacy {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// Compared exactly, case included, with each product's ProductName.
constexpr std::string_view kWebEdition = "WebQuillpost";
constexpr std::string_view kRemoteEdition = "Quillpost";
constexpr std::string_view kPublisher = "Vantorium";
constexpr std::string_view kWebAgentProcess = "VTMAgent.exe";
constexpr std::string_view kWSLFolder = "WSL";
// Under the current user's hive; its "Name" value holds the add-in's file path.
constexpr const char* kAddInKey = "Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\VMLX";
// The user's managed and unmanaged installations.
constexpr unsigned kUserContexts = platform::kContextUserManaged | platform::kContextUserUnmanaged;
// A product code with its braces and terminator fits; longer values ask for more room.
constexpr std::size_t kInfoBuffer = 129;

const std::vector<std::string_view> kRemoteDesktopClients = {"mstsc.exe", "msrdc.exe"};

// Calls visit(pid, name) for every process in this process's session.
template <class Visit>
void sessionProcesses(const platform::ProcessTable& processes, Visit visit) {
  // Without a session or a snapshot nothing is visited, so Running reports false and no process is
  // ended.
  auto own = processes.OwnSession();
  if (!own) return;
  auto snapshot = processes.Snapshot();
  if (!snapshot) return;
  for (const auto& p : *snapshot) {
    if (processes.SessionOf(p.pid) == own) visit(p.pid, p.name);
  }
}

// A name or version as part of a file name: no folder separators.
std::string fileNamePart(std::string_view s) {
  // Only '/' and NUL become '_': version "1/2" gives "1_2".
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

}  // namespace

void to_json(base::OrderedJson& j, const Product& p) {
  j = base::OrderedJson{{"Name", p.Name}, {"Version", p.Version}, {"Code", p.Code}};
}

const base::Error& ErrRemoteDesktopOpen() {
  // Built once on first call; every call returns the same instance.
  static const base::Error e("waiting for Remote Desktop to close");
  return e;
}

namespace detail {

std::string ProductInfo(const platform::InstallerDatabase& db, std::string_view code, unsigned context,
                        std::string_view property) {
  // On more-data, asks once more with the reported length + 2, e.g. length 200 gives a 202 buffer.
  // Any other result, including a second more-data, yields "".
  auto got = db.ProductInfo(code, context, property, kInfoBuffer);
  if (got.result == platform::kInstallMoreData) got = db.ProductInfo(code, context, property, got.length + 2);
  return got.result == platform::kInstallSuccess ? got.value : std::string();
}

bool WSLClient(const platform::ProcessTable& processes, int pid) {
  // A process whose image cannot be read is not treated as the Linux subsystem's client, so it
  // counts as running.
  auto image = processes.ImagePath(pid);
  if (!image) return false;
  return platform::EqualFold(image->parent_path().filename().string(), kWSLFolder);
}

bool Running(const platform::ProcessTable& processes, const std::vector<std::string_view>& names) {
  bool found = false;
  sessionProcesses(processes, [&](int pid, const std::string& name) {
    if (found) return;
    for (auto n : names) {
      if (platform::EqualFold(name, n) && !WSLClient(processes, pid)) found = true;
    }
  });
  return found;
}

void DeleteDownloads(const fs::path& dir, std::string_view pattern) {
  std::string pat(pattern);
  std::error_code ec;
  // An error opening or advancing the listing ends the loop quietly, so a missing folder deletes
  // nothing.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // FNM_PERIOD keeps "*" from matching a leading dot, and FNM_CASEFOLD ignores case.
    if (::fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
    std::error_code ignored;
    // Matching folders are skipped; removal errors are ignored.
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

void RemoveStaleAddIn(const platform::Registry& registry) {
  if (!platform::KeyExists(registry, platform::Hive::CurrentUser, kAddInKey)) return;
  std::string file = registry.GetString(platform::Hive::CurrentUser, kAddInKey, "Name").value_or("");
  std::error_code ec;
  // The key stays while its file exists; an empty name, a missing file or an error from exists
  // deletes it.
  if (!file.empty() && fs::exists(file, ec)) return;
  (void)platform::DeleteKey(registry, platform::Hive::CurrentUser, kAddInKey);
}

}  // namespace detail

Listed Installed(const Platform& platform) {
  Listed out;
  // Indexes from 0 until no-more-items. Any other result stops the listing with Err and keeps the
  // products found so far.
  for (std::size_t i = 0;; ++i) {
    auto e = platform.Installer.EnumProducts(i, kUserContexts);
    if (e.result == platform::kInstallNoMoreItems) return out;
    if (e.result != platform::kInstallSuccess) {
      out.Err = base::Error("list installed products: installer error " + std::to_string(e.result));
      return out;
    }
    std::string name = detail::ProductInfo(platform.Installer, e.code, e.context, "ProductName");
    if (name != kWebEdition && name != kRemoteEdition) continue;
    if (detail::ProductInfo(platform.Installer, e.code, e.context, "Publisher") != kPublisher) continue;
    std::string version = detail::ProductInfo(platform.Installer, e.code, e.context, "VersionString");
    out.Products.push_back({std::move(name), std::move(version), e.code});
  }
}

base::Result<void> Remove(const base::Context& ctx, const Product& product, const Platform& platform) {
  fs::path temp = platform.TempDir;
  // Empty TempDir uses UserTempFolder, or UserTempDir when that yields nothing.
  if (temp.empty()) temp = platform::UserTempFolder().value_or(platform::UserTempDir());
  // Name "Quillpost", version "1.2" gives "Quillpost2-remove-Quillpost-1.2.log".
  fs::path logPath =
      temp / ("Quillpost2-remove-" + fileNamePart(product.Name) + "-" + fileNamePart(product.Version) + ".log");
  bool remoteEdition = product.Name == kRemoteEdition;
  if (remoteEdition) {
    // Checked before anything is deleted, so a refusal changes nothing.
    if (detail::Running(platform.Processes, kRemoteDesktopClients)) return base::Fail(ErrRemoteDesktopOpen());
    detail::DeleteDownloads(temp, "Quillpost*.msi*");
  } else if (product.Name == kWebEdition) {
    detail::DeleteDownloads(temp, "WebQuillpost*.msi*");
    sessionProcesses(platform.Processes, [&](int pid, const std::string& name) {
      // The result of ending each process is discarded.
      if (!platform::EqualFold(name, kWebAgentProcess)) return;
      // A process that cannot be ended is left to the uninstaller.
      (void)(platform.Terminate ? platform.Terminate(pid) : platform::TerminateProcess(pid));
    });
  }

  fs::path system = platform.SystemDir.empty() ? platform::SystemProgramsDir() : platform.SystemDir;
  // /x uninstalls by product code, /qn shows no interface, /norestart suppresses a reboot, and
  // /l*v writes a verbose log.
  auto ran = platform::RunAndWait(ctx, system / platform::kPackageInstallerProgram,
                                  {"/x", product.Code, "/qn", "/norestart", "/l*v", logPath.string()});
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Error::WrapAs("uninstall " + product.Name + " " + product.Version + ": " + cause.Message() +
                                              " (log: " + logPath.string() + ")",
                                          cause));
  };
  // Covers a failed launch and a cancelled ctx.
  if (!ran) return failed(ran.error());
  unsigned code = platform::InstallerResult(*ran);
  // An unknown product is already gone, so it counts as removed.
  if (code == platform::kInstallSuccess || code == platform::kInstallRebootRequired ||
      code == platform::kInstallUnknownProduct) {
    // Only after a successful removal of the remote-desktop edition.
    if (remoteEdition) detail::RemoveStaleAddIn(platform.Registry);
    return {};
  }
  // Another installation in progress: reported as the same retry-later error.
  if (code == platform::kInstallAlreadyRunning) return base::Fail(ErrRemoteDesktopOpen());
  return failed(base::Error("exit status " + std::to_string(code)));
}

}  // namespace quillpost::legacy
