// The user's known folders and the running executable's folder.
#pragma once

#include <filesystem>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// The roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
sablekit::base::Result<std::filesystem::path> RoamingAppData();
// The local application-data folder: $XDG_CACHE_HOME, else ~/.cache.
sablekit::base::Result<std::filesystem::path> LocalAppData();

// Makes `dir` with its missing parents (0700), or checks the one there: it must be a folder, not a
// link, owned by this user, and no other user may write to it. A folder others can write to lets
// them replace what the agent keeps there (its lock, its hand-over socket) with their own.
sablekit::base::Result<void> MakePrivateDir(const std::filesystem::path& dir);

// The running executable's path and folder; empty when they cannot be determined.
std::filesystem::path ExePath();
std::filesystem::path ExeDir();

}  // namespace quillpost::platform
