#include "src/platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "sablekit/base/files.h"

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
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(sablekit::base::Error::FromErrno(errno, "stat", dir.string()));
  }
  const std::string where = "not a folder of this user: " + dir.string();
  if (S_ISLNK(st.st_mode)) return Fail(where + " (a link)");
  if (!S_ISDIR(st.st_mode)) return Fail(where + " (not a folder)");
  if (st.st_uid != ::getuid()) return Fail(where + " (owned by uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("other users may write to " + dir.string() + " (mode " + mode + "); make it yours alone (chmod 700)");
  }
  return {};
}

fs::path ExePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

fs::path ExeDir() { return ExePath().parent_path(); }

}  // namespace quillpost::platform
