#include "src/platform/files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace quillpost::platform {

namespace base = sablekit::base;

const base::Error& ErrTargetExists() {
  static const base::Error e("target exists");
  return e;
}

base::Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST)
    return base::Fail(
        base::Error::WrapAs("rename " + from.string() + ": " + to.string() + " exists", ErrTargetExists()));
  return base::Fail(base::Error::FromErrno(errno, "rename", from.string()));
}

}  // namespace quillpost::platform
