// The agent's data and cache folders, and the one-time move of an older data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::app {

struct Dirs {
  std::filesystem::path data;   // settings, logs, uploads, ...
  std::filesystem::path cache;  // the page-image cache
};

// The folders under the roaming and local application-data folders.
std::filesystem::path DataDir(const std::filesystem::path& roaming);
std::filesystem::path OldDataDir(const std::filesystem::path& roaming);
std::filesystem::path CacheDir(const std::filesystem::path& local);

// What the migration could not do, for the log once it exists.
struct Migration {
  struct NotMoved {
    std::string entry;
    sablekit::base::Error error;
    bool retried;  // true: a later start tries this entry again
  };
  std::vector<NotMoved> notMoved;
};

// Moves the old data folder's known entries into the new one, once. It runs when the new folder
// is absent and the old one holds "config.json". The entries are gathered in a sibling folder
// (new + ".migrating") that is renamed into place at the end, so a crash part-way leaves it to be
// completed by the next start. Entries whose move fails stay in the old folder and are listed in
// "migration-pending" inside the new folder; later starts retry them until none is left. An entry
// the new folder already has by then stays in the old folder for good. The old folder stays.
// Nothing of another user's is moved: not from an old folder that is not this user's, not an entry
// with anything of theirs in it (those stay, reported once and not retried), and nothing into a
// gathering folder that is not this user's alone.
// `rename` moves one entry; tests pass one that fails where they want.
using RenameEntry =
    std::function<sablekit::base::Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
sablekit::base::Result<void> RenameInPlace(const std::filesystem::path& from, const std::filesystem::path& to);
Migration MoveData(const std::filesystem::path& oldDir, const std::filesystem::path& newDir,
                   const RenameEntry& rename = RenameInPlace);

// Runs the migration (its report goes to `migration`), then creates the data and the cache
// folder with their parents (0700). A data or cache folder that is not this user's alone (a link,
// another user's, writable by others), or one below a folder that another user may change (up to
// the root), is an error; the data folder is checked before the migration puts anything into it.
// So is an entry of the data folder that the agent reads and that belongs to another user.
sablekit::base::Result<Dirs> AppDirs(const std::filesystem::path& roaming, const std::filesystem::path& local,
                                     Migration& migration);

}  // namespace quillpost::app
