#include "src/app/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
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

// Root's entries count as this user's: root may change anything anyway.
bool anotherUsers(uid_t owner) { return owner != ::getuid() && owner != 0; }

base::Error anotherUsersEntry(const fs::path& p, uid_t owner) {
  return base::Error("another user's: " + p.string() + " (owned by uid " + std::to_string(owner) + ")");
}

// Whether `path` and everything below it (links are not followed) is this user's. `theirs` is
// set to the first entry of another user's; an entry that cannot be looked at is an error. A
// missing `path` is this user's.
base::Result<void> allThisUsers(const fs::path& path, std::optional<base::Error>& theirs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Error::FromErrno(errno, "stat", path.string()));
  }
  if (anotherUsers(st.st_uid)) {
    theirs = anotherUsersEntry(path, st.st_uid);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0)
      return base::Fail(base::Error::FromErrno(errno, "stat", it->path().string()));
    if (anotherUsers(st.st_uid)) {
      theirs = anotherUsersEntry(it->path(), st.st_uid);
      return {};
    }
  }
  if (ec) return base::Fail("list " + path.string() + ": " + ec.message());
  return {};
}

// Moves one entry into the agent's own folder when nothing in it is another user's (else
// `theirs` says what is). It is looked at again once moved, where no other user can reach it any
// more: what they swapped in meanwhile goes back.
base::Result<void> moveOwnEntry(const fs::path& src, const fs::path& dst, const RenameEntry& rename,
                                std::optional<base::Error>& theirs) {
  if (auto r = allThisUsers(src, theirs); !r || theirs) return r;
  if (auto r = rename(src, dst); !r) return r;
  if (auto r = allThisUsers(dst, theirs); !r || theirs) {
    (void)RenameInPlace(dst, src);
    return r;
  }
  return {};
}

// Whether the old data folder may be taken from: this user's (a link to it as well), so that no
// other user can have made it or changed what it holds.
bool oldFolderIsThisUsers(const fs::path& oldDir, Migration& report) {
  const std::string entry = oldDir.filename().string();
  struct stat st;
  for (bool follow : {false, true}) {
    if ((follow ? ::stat(oldDir.c_str(), &st) : ::lstat(oldDir.c_str(), &st)) != 0) {
      if (errno == ENOENT) return false;
      report.notMoved.push_back({entry, base::Error::FromErrno(errno, "stat", oldDir.string()), false});
      return false;
    }
    if (anotherUsers(st.st_uid)) {
      report.notMoved.push_back({entry,
                                 base::Error("the old data folder belongs to another user: " + oldDir.string() +
                                             " (owned by uid " + std::to_string(st.st_uid) + ")"),
                                 false});
      return false;
    }
  }
  return true;
}

// Moves every entry still in `from` into `to`. Returns the names whose move failed and is worth
// retrying; entries that `to` already has are reported and given up.
std::vector<std::string> moveEntries(const fs::path& from, const fs::path& to, const RenameEntry& rename,
                                     Migration& report) {
  std::vector<std::string> failed;
  if (!oldFolderIsThisUsers(from, report)) return failed;
  for (std::string_view e : kDataEntries) {
    fs::path src = from / e;
    fs::path dst = to / e;
    if (!present(src)) continue;
    if (present(dst)) {
      report.notMoved.push_back({std::string(e), base::Error("the new data folder already has it"), false});
      continue;
    }
    std::optional<base::Error> theirs;
    if (auto r = moveOwnEntry(src, dst, rename, theirs); !r) {
      report.notMoved.push_back({std::string(e), r.error(), true});
      failed.emplace_back(e);
    } else if (theirs) {
      // Left to its owner for good.
      report.notMoved.push_back({std::string(e), *theirs, false});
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

// The entries of the data folder that the agent reads: a migration of an older version could
// have moved another user's in (or root could have put one there).
base::Result<void> noEntryOfAnotherUser(const fs::path& data) {
  std::vector<std::string_view> names(std::begin(kDataEntries), std::end(kDataEntries));
  names.push_back(kPendingMarker);
  for (std::string_view name : names) {
    fs::path p = data / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;  // absent, or not there for the agent either
    if (anotherUsers(st.st_uid)) {
      return base::Fail(anotherUsersEntry(p, st.st_uid).Message() + "; move it out of the folder");
    }
  }
  return {};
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

  // Made, or taken up after a start cut short, only when it is this user's alone below folders no
  // other user may change: what is moved into it would be theirs otherwise.
  if (auto r = platform::MakePrivateDir(staging); !r) {
    report.notMoved.push_back({staging.filename().string(), r.error(), false});
    return report;
  }
  if (auto r = platform::CheckFoldersAbove(staging); !r) {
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

base::Result<Dirs> AppDirs(const fs::path& roaming, const fs::path& local, Migration& migration) {
  Dirs dirs{DataDir(roaming), CacheDir(local)};
  // The data folder holds the single-instance lock and the hand-over socket, the cache folder the
  // scanned pages: nothing goes into either, not even a migrated entry, unless it is this user's
  // alone and no other user can swap it for another by changing a folder above it.
  auto private_ = [](const char* what, const fs::path& dir) -> base::Result<void> {
    if (auto r = platform::MakePrivateDir(dir); !r) return base::Wrap(what, r.error());
    if (auto r = platform::CheckFoldersAbove(dir); !r) return base::Wrap(what, r.error());
    return {};
  };
  if (present(dirs.data)) {
    if (auto r = private_("data folder: ", dirs.data); !r) return base::Fail(r.error());
  } else if (auto r = platform::CheckFoldersAbove(dirs.data); !r) {
    return base::Wrap("data folder: ", r.error());
  }
  migration = MoveData(OldDataDir(roaming), dirs.data);
  if (auto r = private_("data folder: ", dirs.data); !r) return base::Fail(r.error());
  if (auto r = noEntryOfAnotherUser(dirs.data); !r) return base::Wrap("data folder: ", r.error());
  if (auto r = private_("cache folder: ", dirs.cache); !r) return base::Fail(r.error());
  return dirs;
}

}  // namespace quillpost::app
