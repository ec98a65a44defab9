// The desktop's files and programs behind the shell: XDG autostart entries for the login item,
// the .desktop handler that routes the program's URL scheme to it, and starting the default
// browser. Shared by every shell implementation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::shell {

namespace base = sablekit::base;

// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset or relative).
std::filesystem::path DefaultAutostartDir();
// $XDG_DATA_HOME/applications (~/.local/share/applications when unset or relative).
std::filesystem::path DefaultApplicationsDir();

// The Exec line of a desktop entry for this argument list: arguments quoted where the desktop
// entry format requires it, "%" doubled so no argument reads as a field code.
std::string ExecLine(const std::vector<std::string>& argv);

// The file names of the entries written below: "<id>.desktop" for a login item, "<id>-url.desktop"
// for a URL handler.
std::string LoginItemFile(std::string_view id);
std::string URLHandlerFile(std::string_view id);

// Whether the autostart entry "<id>.desktop" in `dir` exists and is not hidden.
base::Result<bool> LoginItemOn(const std::filesystem::path& dir, std::string_view id);
// Writes (0600, atomically) or removes the autostart entry that starts `exe` with `args`.
base::Result<void> SetLoginItem(const std::filesystem::path& dir, std::string_view id, std::string_view name,
                                const std::filesystem::path& exe, const std::vector<std::string>& args, bool on);

// Writes "<id>-url.desktop" into `applicationsDir` so launches of "<scheme>:…" links start `exe`
// with the link as its last argument.
base::Result<std::filesystem::path> InstallURLHandler(const std::filesystem::path& applicationsDir, std::string_view id,
                                                      std::string_view name, std::string_view scheme,
                                                      const std::filesystem::path& exe);

// $XDG_CONFIG_HOME/mimeapps.list (~/.config/mimeapps.list when unset or relative): the user's
// default applications.
std::filesystem::path DefaultMimeAppsList();

// Makes the desktop entry `entry` ("<id>-url.desktop") the default handler of "<scheme>:" links,
// as the desktop's "xdg-mime default" does: the key "x-scheme-handler/<scheme>" of the group
// "[Default Applications]" in the file `mimeApps` names it, and every other line stays as it was.
// A file that already says so is not written.
base::Result<void> SetDefaultHandler(const std::filesystem::path& mimeApps, std::string_view scheme,
                                     std::string_view entry);

// The arguments that are links of `scheme` ("<scheme>:…", scheme case-insensitive), in order.
std::vector<std::string> SchemeLaunches(const std::vector<std::string>& args, std::string_view scheme);

// Starts `command` + url, detached; the command's first element is looked up in PATH when it has
// no "/". An error when it cannot be started.
base::Result<void> OpenWith(const std::vector<std::string>& command, const std::string& url);

}  // namespace quillpost::shell
