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

// Checks every folder above `dir` (an absolute path) up to the root: each must belong to this
// user or to root, and no other user may write to it unless its sticky bit keeps them from
// renaming what is not theirs (as in /tmp); the names the agent uses below a sticky folder are
// checked in their turn. A link on the way must belong to this user or root too, and the folders
// it leads to are checked alike. Whoever may change a folder above `dir`, the home folder's
// parents included, may swap `dir` itself for their own after it was checked.
sablekit::base::Result<void> CheckFoldersAbove(const std::filesystem::path& dir);

// The running executable's path and folder; empty when they cannot be determined.
std::filesystem::path ExePath();
std::filesystem::path ExeDir();
// The program that starts the agent anew, for login items and link handlers: the starter beside
// the agent program when this is the agent program, else the running executable.
std::filesystem::path StartingProgram();

}  // namespace quillpost::platform
