#include "src/platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "sablekit/base/files.h"
#include "src/platform/programs.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
using sablekit::base::Fail;
using sablekit::base::Result;

namespace {

// An XDG variable counts only when it holds an absolute path; relative ones are ignored, as the
// XDG rules say.
Result<fs::path> xdgOrHome(const char* var, std::string_view underHome) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Fail(std::string("neither $") + var + " nor $HOME are defined");
  }
  return fs::path(home) / underHome;
}

}  // namespace

Result<fs::path> RoamingAppData() { return xdgOrHome("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> LocalAppData() { return xdgOrHome("XDG_CACHE_HOME", ".cache"); }

Result<void> MakePrivateDir(const fs::path& dir) {
  if (auto r = sablekit::base::MakeDirs(dir, 0700); !r) return r;
  const std::string where = "not a folder of this user: " + dir.string();
  // Looked at through the folder itself, never through a link in its place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(where + " (a link)");
    if (err == ENOTDIR) return Fail(where + " (not a folder)");
    return Fail(sablekit::base::Error::FromErrno(err, "open", dir.string()));
  }
  struct stat st;
  int statted = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (statted != 0) return Fail(sablekit::base::Error::FromErrno(err, "stat", dir.string()));
  if (st.st_uid != ::getuid()) return Fail(where + " (owned by uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("other users may write to " + dir.string() + " (mode " + mode + "); make it yours alone (chmod 700)");
  }
  return {};
}

namespace {

Result<void> checkChain(const fs::path& dir, int depth);

// One step of checkChain: the entry `at` itself.
Result<void> checkEntry(const fs::path& at, int depth) {
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) {
    // Not made yet: it will be this user's, made in a folder checked here.
    if (errno == ENOENT) return {};
    return Fail(sablekit::base::Error::FromErrno(errno, "stat", at.string()));
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return Fail("a folder above it belongs to another user: " + at.string() + " (owned by uid " +
                std::to_string(st.st_uid) + ")");
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link's owner or its folder's (checked next) can change the link; where it leads
    // must be as safe.
    if (depth >= 8) return Fail("too many links above the folder at " + at.string());
    std::error_code ec;
    fs::path real = fs::canonical(at, ec);
    if (ec) return Fail("cannot resolve " + at.string() + ": " + ec.message());
    return checkChain(real, depth + 1);
  }
  if (!S_ISDIR(st.st_mode)) return Fail("not a folder: " + at.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("other users may write to " + at.string() + ", a folder above it (mode " + mode +
                "); make it writable by you alone (chmod go-w)");
  }
  return {};
}

// Checks `dir` and every folder above it up to the root; `depth` counts the links followed.
Result<void> checkChain(const fs::path& dir, int depth) {
  for (fs::path at = dir;; at = at.parent_path()) {
    if (auto r = checkEntry(at, depth); !r) return r;
    if (at.parent_path() == at) return {};
  }
}

// p without "." and ".." steps and without a trailing separator.
fs::path clean(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

Result<void> CheckFoldersAbove(const fs::path& dir) {
  if (!dir.is_absolute()) return Fail("not an absolute path: " + dir.string());
  fs::path normal = clean(dir);
  if (normal == normal.root_path()) return {};
  return checkChain(normal.parent_path(), 0);
}

fs::path ExePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

fs::path ExeDir() { return ExePath().parent_path(); }

fs::path StartingProgram() {
  fs::path exe = ExePath();
  if (exe.filename() != kAgentBinary) return exe;
  fs::path starter = exe.parent_path() / kAgentProgram;
  std::error_code ec;
  return fs::is_regular_file(starter, ec) ? starter : exe;
}

}  // namespace quillpost::platform
