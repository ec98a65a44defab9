// Removal of two earlier agents of the same maker that may still be installed for the user: the
// web edition ("WebQuillpost") and the remote-desktop edition ("Quillpost"). They hold the scanner
// and take part in remote-desktop sessions, so the agent uninstalls them, one at a time, the
// remote-desktop edition only while no remote-desktop client runs in the user's session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "src/platform/installer.h"
#include "src/platform/processes.h"
#include "src/platform/registry.h"

namespace quillpost::legacy {

struct Product {
  std::string Name;     // "WebQuillpost" or "Quillpost"
  std::string Version;  // the product's version text
  std::string Code;     // the installer's product code, braces included

  bool operator==(const Product&) const = default;
};
// JSON keys are the field names.
void to_json(sablekit::base::OrderedJson& j, const Product& p);

// "waiting for Remote Desktop to close": the removal must wait; try again later.
const sablekit::base::Error& ErrRemoteDesktopOpen();

// What the removal reaches outside the process. The defaults are the current user's.
struct Platform {
  platform::InstallerDatabase Installer = platform::InstallerDatabase::Default();
  platform::ProcessTable Processes;
  platform::Registry Registry = platform::Registry::Default();
  std::filesystem::path SystemDir;  // where the uninstaller is; "" for platform::SystemProgramsDir()
  std::filesystem::path TempDir;    // the user's temporary folder; "" for platform::UserTempFolder()
  // Ends a process at once; unset: platform::TerminateProcess.
  std::function<sablekit::base::Result<void>(int pid)> Terminate;
};

// The recognised products installed for the user, and the error that cut the listing short (with
// the products found before it).
struct Listed {
  std::vector<Product> Products;
  std::optional<sablekit::base::Error> Err;
};
Listed Installed(const Platform& platform = {});

// Uninstalls one product and waits for the uninstaller (killed when ctx ends). ErrRemoteDesktopOpen
// when it must wait: a remote-desktop client runs (remote-desktop edition) or another installation
// is in progress.
sablekit::base::Result<void> Remove(const sablekit::base::Context& ctx, const Product& product,
                                    const Platform& platform = {});

// The pieces, for the tests.
namespace detail {
// One product property, with the installer's buffer protocol; "" when it cannot be read.
std::string ProductInfo(const platform::InstallerDatabase& db, std::string_view code, unsigned context,
                        std::string_view property);
// Whether a process named like one of `names` (case ignored) runs in this process's session,
// leaving out the Linux subsystem's own desktop client.
bool Running(const platform::ProcessTable& processes, const std::vector<std::string_view>& names);
// Whether the process's executable lies in a folder named "WSL" (case ignored).
bool WSLClient(const platform::ProcessTable& processes, int pid);
// Deletes the files in `dir` whose names match `pattern` ("*" for any run of characters).
void DeleteDownloads(const std::filesystem::path& dir, std::string_view pattern);
// Deletes the remote-desktop client's add-in registration when its file is gone.
void RemoveStaleAddIn(const platform::Registry& registry);
}  // namespace detail

}  // namespace quillpost::legacy
