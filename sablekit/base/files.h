// File helpers. Errors carry the system error code, so callers can ask IsNotExist().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"

namespace sablekit::base {

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates the folder and its missing parents; folders it creates get `mode` (set explicitly, not
// left to the umask). An existing folder is left as it is.
Result<void> MakeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Replaces `path` with `data` so that a crash leaves either the old or the new file, never a torn
// one: the data goes to `path` + ".tmp" (mode set explicitly), is flushed to disk, renamed over
// the target, and the folder is flushed so the rename itself survives a power cut.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Writes `data` in place (create or truncate) with `mode`, and flushes it to disk.
Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Writes all of `data` to an open descriptor, going on after short writes and interruptions.
Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path = {});

// Flushes a folder's entries (after a rename or create inside it).
Result<void> SyncDir(const std::filesystem::path& dir);

}  // namespace sablekit::base
