// The user's known folders and the running executable's folder.
#pragma once

#include <filesystem>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// The roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
sablekit::base::Result<std::filesystem::path> RoamingAppData();
// The local application-data folder: $XDG_CACHE_HOME, else ~/.cache.
sablekit::base::Result<std::filesystem::path> LocalAppData();

// The running executable's path and folder; empty when they cannot be determined.
std::filesystem::path ExePath();
std::filesystem::path ExeDir();

}  // namespace quillpost::platform
