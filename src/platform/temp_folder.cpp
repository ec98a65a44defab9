/*
 * Makes or checks a folder that only the current user can use, and picks the user's temporary
 * folder, preferring TMPDIR.
 */
#include "src/platform/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

base::Result<fs::path> OwnPrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The mode is set explicitly: mkdir's is narrowed by the umask.
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", dir.string()));
    return dir;
  }
  // Any other failure, such as a missing parent folder, is an error; no parent is created.
  if (errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir", dir.string()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a good folder fails the S_ISDIR check.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::Fail(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::Fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return base::Fail(dir.string() + " is open to other users");
  return dir;
}

base::Result<fs::path> UserTempFolder() {
  // TMPDIR is used as it is, without the ownership checks; a relative value is ignored.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return fs::path(tmp);
  return OwnPrivateFolder(fs::path("/tmp") / ("quillpost-temp-" + std::to_string(::geteuid())));
}

}  // namespace quillpost::platform
