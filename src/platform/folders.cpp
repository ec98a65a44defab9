#include "src/platform/folders.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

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

fs::path ExePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

fs::path ExeDir() { return ExePath().parent_path(); }

}  // namespace quillpost::platform
