#include "src/app/dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "sablekit/base/files.h"
#include "src/platform/folders.h"

namespace quillpost::app {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// The entries of a data folder that move, in this order; nothing else does.
constexpr std::string_view kDataEntries[] = {
    "config.json",
    "config.json.new",
    "quillpost.log",
    "quillpost.log.1",
    "quillpost.debug.log",
    "quillpost.crash.log",
    "install-id",
    "uploads",
    "jobs",
    "watch-state.json",
    "deps",
    "updates",
    "webview",
};
constexpr std::string_view kPendingMarker = "migration-pending";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves every entry still in `from` into `to`. Returns the names whose move failed and is worth
// retrying; entries that `to` already has are reported and given up.
std::vector<std::string> moveEntries(const fs::path& from, const fs::path& to, const RenameEntry& rename,
                                     Migration& report) {
  std::vector<std::string> failed;
  for (std::string_view e : kDataEntries) {
    fs::path src = from / e;
    fs::path dst = to / e;
    if (!present(src)) continue;
    if (present(dst)) {
      report.notMoved.push_back({std::string(e), base::Error("the new data folder already has it"), false});
      continue;
    }
    if (auto r = rename(src, dst); !r) {
      report.notMoved.push_back({std::string(e), r.error(), true});
      failed.emplace_back(e);
    }
  }
  return failed;
}

// Records the entries a later start must retry, or removes the record when there are none.
void recordPending(const fs::path& dir, const std::vector<std::string>& pending, Migration& report) {
  fs::path marker = dir / kPendingMarker;
  if (pending.empty()) {
    ::unlink(marker.c_str());
    return;
  }
  std::string text;
  for (const auto& e : pending) text += e + "\n";
  if (auto r = base::WriteFile(marker, text); !r)
    report.notMoved.push_back({std::string(kPendingMarker), r.error(), false});
}

}  // namespace

fs::path DataDir(const fs::path& roaming) { return roaming / "Vantorium" / "Quillpost2"; }
fs::path OldDataDir(const fs::path& roaming) { return roaming / "Vantorium" / "Quillpost"; }
fs::path CacheDir(const fs::path& local) { return local / "Vantorium" / "Quillpost2" / "scancache"; }

base::Result<void> RenameInPlace(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "rename", from.string()));
  return {};
}

Migration MoveData(const fs::path& oldDir, const fs::path& newDir, const RenameEntry& rename) {
  Migration report;
  if (present(newDir)) {
    // Done earlier; only entries that failed then are tried again.
    if (present(newDir / kPendingMarker)) recordPending(newDir, moveEntries(oldDir, newDir, rename, report), report);
    return report;
  }
  fs::path staging = newDir;
  staging += ".migrating";
  if (!present(staging) && !present(oldDir / "config.json")) return report;

  if (auto r = base::MakeDirs(staging, 0700); !r) {
    report.notMoved.push_back({staging.filename().string(), r.error(), false});
    return report;
  }
  recordPending(staging, moveEntries(oldDir, staging, rename, report), report);
  if (auto r = RenameInPlace(staging, newDir); !r) {
    report.notMoved.push_back({staging.filename().string(), r.error(), true});
    return report;
  }
  (void)base::SyncDir(newDir.parent_path());
  return report;
}

base::Result<Dirs> AppDirs(const fs::path& roaming, const fs::path& local, Migration& migration, const fs::path& home) {
  Dirs dirs{DataDir(roaming), CacheDir(local)};
  // The data folder holds the single-instance lock and the hand-over socket, the cache folder the
  // scanned pages: nothing goes into either, not even a migrated entry, unless it is this user's
  // alone and no other user can swap it for another by changing a folder above it.
  auto private_ = [&home](const char* what, const fs::path& dir) -> base::Result<void> {
    if (auto r = platform::MakePrivateDir(dir); !r) return base::Wrap(what, r.error());
    if (auto r = platform::CheckFoldersAbove(dir, home); !r) return base::Wrap(what, r.error());
    return {};
  };
  if (present(dirs.data)) {
    if (auto r = private_("data folder: ", dirs.data); !r) return base::Fail(r.error());
  } else if (auto r = platform::CheckFoldersAbove(dirs.data, home); !r) {
    return base::Wrap("data folder: ", r.error());
  }
  migration = MoveData(OldDataDir(roaming), dirs.data);
  if (auto r = private_("data folder: ", dirs.data); !r) return base::Fail(r.error());
  if (auto r = private_("cache folder: ", dirs.cache); !r) return base::Fail(r.error());
  return dirs;
}

}  // namespace quillpost::app
