// Everything the agent writes on the user's disk, in one list: its folders, and the files it
// installs or edits elsewhere. Nothing there is ever filed from a watched folder, whatever the
// folder: a user who watches the home folder must not have the agent upload its own settings,
// logs or desktop entries.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "src/app/dirs.h"

namespace quillpost::app {

// The desktop's id of the program (its URL handler entry, its single-instance name).
inline constexpr std::string_view kAppID = "com.vantorium.quillpost";
// The id of the login item (its autostart entry).
inline constexpr std::string_view kLoginItemID = "vantorium-quillpost";

// The data and cache folders, the URL handler entry, the default-application list it edits and
// the autostart entry, at the desktop's default places.
std::vector<std::filesystem::path> OwnPaths(const Dirs& dirs);

// Whether a file is one the agent writes beside the user's files, known by its name wherever it
// lies: an import's failed-rows file beside its CSV. It is never filed, while it is written or
// after, even once its job is gone.
bool IsOwnFile(const std::filesystem::path& path);

}  // namespace quillpost::app
