// The user's own temporary folder, where downloads and installer logs of this user go.
#pragma once

#include <filesystem>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// $TMPDIR when it names an absolute path; else "quillpost-temp-<uid>" in /tmp, made owner-only
// (0700) when missing. A folder of that name that is a link, belongs to someone else or is open to
// others is refused, since another user could have planted it.
sablekit::base::Result<std::filesystem::path> UserTempFolder();

// The same check and creation for a folder `dir` that the caller picked.
sablekit::base::Result<std::filesystem::path> OwnPrivateFolder(const std::filesystem::path& dir);

}  // namespace quillpost::platform
