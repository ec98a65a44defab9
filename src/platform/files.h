// File operations whose Linux calls have no portable spelling.
#pragma once

#include <filesystem>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// RenameNoReplace's error when `to` exists already.
const sablekit::base::Error& ErrTargetExists();

// Renames `from` to `to` in one step, unless `to` exists: then nothing changes and the error is
// ErrTargetExists (so a caller can try another name without racing anyone for it).
sablekit::base::Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillpost::platform
