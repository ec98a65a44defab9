// Shortcut files beside watched files: a ".url" file that links to the file's document, or that
// records the last upload failure and its attempt count. Their presence is the file's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace quillpost::watch {

// The shortcut of a file: its path minus the extension (from the last "." after the last "/" or
// "\"), plus ".url". scan.pdf and scan.tif share scan.url.
std::string ShortcutPath(std::string_view file);

// The whole shortcut file for an address, CR LF line ends. It shows the icon in `iconFile` (a
// PNG, the agent's own icon); without one it names no icon.
std::string ShortcutText(std::string_view address, std::string_view iconFile = {});
// "<origin>/documents?doc=<id>", the origin without trailing "/".
std::string DocumentAddress(std::string_view origin, std::int64_t doc);
// "<origin>/error?msg=<escaped message, LF, "Attempts: n">".
std::string ErrorAddress(std::string_view origin, std::string_view message, std::int64_t attempt);

// Replaces the shortcut at `path` with one to `address` showing `iconFile` (mode 0644),
// atomically, so that a crash never leaves a torn shortcut that would mark its file as handled.
sablekit::base::Result<void> WriteShortcut(const std::string& path, std::string_view address,
                                           std::string_view iconFile = {});

// What a shortcut says. An unreadable shortcut gives everything empty (no document, no message).
struct LinkState {
  std::int64_t Doc = 0;                         // the first "doc=<digits>" of the address; 0 without one
  std::string Msg;                              // the address's first "msg" value, decoded
  std::int64_t Attempts = 1;                    // from the message's "Attempts: n" line; 1 without one
  std::optional<sablekit::base::WallTime> Mod;  // the shortcut file's modification time
};
LinkState ReadLinkState(const std::string& path);

// A piece of outside text (a barcode) made safe to put into a file name: it cannot name another
// folder or step out of this one. Separators and control characters become "_"; "." and ".."
// become "_" and "__"; a text over kMaxNamePart bytes is cut there (at a character boundary).
inline constexpr std::size_t kMaxNamePart = 120;
std::string SafeNamePart(std::string_view text);

}  // namespace quillpost::watch
