// File helpers over a FileSystem (the process's own unless one is given). Errors carry the system
// error code, so callers can ask IsNotExist().
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"
#include "sablekit/base/filesystem.h"

namespace sablekit::base {

// The most ReadFile reads unless told otherwise: far above any file read whole, low enough that a
// runaway file is an error rather than an allocation failure.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{1} << 30;

// The whole content of a regular file (links followed) of at most max_bytes. A folder, a device or
// a FIFO (never waited on) and a longer file are errors.
Result<std::string> ReadFile(const std::filesystem::path& path, FileSystem& fs = DefaultFileSystem(),
                             std::size_t max_bytes = kDefaultReadLimit);

// Creates the folder and its missing parents; folders it creates get `mode` (set explicitly, not
// left to the umask) and are flushed into their parents, so they survive a crash. An existing
// folder is left as it is.
Result<void> MakeDirs(const std::filesystem::path& dir, unsigned mode = 0700, FileSystem& fs = DefaultFileSystem());

// Replaces `path` with `data` so that a crash leaves either the old or the new file, never a torn
// one, and readers only ever see a whole file: the data goes to a new temporary file of a unique
// name in the same folder (mode set explicitly), is flushed to disk, renamed over the target, and
// the folder is flushed so the rename itself survives a power cut. Any number of writers may
// replace one file at once; the last rename wins. The temporary file is removed on failure.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                             FileSystem& fs = DefaultFileSystem());

// WriteFileAtomic through a temporary file of a fixed name `tmp` (in the target's folder), for
// file formats that name it. A left-over `tmp` is overwritten. The caller serialises the writes of
// one target: two writers sharing `tmp` would spoil each other's data.
Result<void> WriteFileAtomicVia(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                std::string_view data, unsigned mode = 0600, FileSystem& fs = DefaultFileSystem());

// Writes `data` in place (create or truncate; a symbolic link is refused) with `mode`, and flushes
// it to disk.
Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                       FileSystem& fs = DefaultFileSystem());

// Writes all of `data` to an open descriptor, going on after short writes and interruptions.
Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path = {});

// Flushes a folder's entries (after a rename or create inside it).
Result<void> SyncDir(const std::filesystem::path& dir, FileSystem& fs = DefaultFileSystem());

// Removes a file, a symbolic link (never what it points to) or a folder with everything in it; a
// missing name is no error. The removals are not flushed: sync the parent folder to make them last.
Result<void> RemoveAll(const std::filesystem::path& path, FileSystem& fs = DefaultFileSystem());

}  // namespace sablekit::base
