/*
 * Tests AppDirs and MoveData on folders under a temporary directory: the one-time migration, a
 * migration resumed from its gathering folder, retries driven by "migration-pending", and the
 * refusal of folders that another user could swap. MoveData is called directly with rename
 * functions that fail on one entry or swap a file part-way, to reach the retry and give-back
 * paths. Cases that hand a file or folder to another user need root; they are skipped otherwise.
 */
#include "src/app/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// An old data folder with settings, a log, an upload queue and a file that never moves.
void makeOldFolder(const fs::path& old) {
  // config.json is what makes MoveData start a first migration; an old folder without it is left
  // alone.
  WriteFile(old / "config.json", "{\"a\": \"b\"}");
  WriteFile(old / "quillpost.log", "old log\n");
  // A folder entry, so its move covers a whole subtree that is checked entry by entry for another
  // user's files.
  WriteFile(old / "uploads" / "job-1" / "job.json", "{}");
  // Not one of the known data entries, so it must stay behind in the old folder.
  WriteFile(old / "unrelated.txt", "stays");
}

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// folder that is not there never matches 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// First start: the new folder is absent and the old one has config.json, so the entries are
// gathered in "Quillpost2.migrating", which is then renamed to "Quillpost2".
TEST(AppDirs, MovesTheOldFolderOnceAndCreatesBothFolders) {
  qp_testing::TempDir tmp;
  makeOldFolder(OldDataDir(tmp / "roaming"));
  Migration migration;
  auto dirs = AppDirs(tmp / "roaming", tmp / "local", migration);
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
  EXPECT_EQ(dirs->data, tmp / "roaming" / "Vantorium" / "Quillpost2");
  EXPECT_EQ(dirs->cache, tmp / "local" / "Vantorium" / "Quillpost2" / "scancache");
  EXPECT_TRUE(migration.notMoved.empty());

  EXPECT_EQ(ReadFile(dirs->data / "config.json"), "{\"a\": \"b\"}");
  EXPECT_EQ(ReadFile(dirs->data / "quillpost.log"), "old log\n");
  EXPECT_TRUE(fs::exists(dirs->data / "uploads" / "job-1" / "job.json"));
  EXPECT_FALSE(fs::exists(dirs->data / "unrelated.txt"));
  // No move failed, so recordPending writes no marker, and the gathering folder is gone because it
  // was renamed into place.
  EXPECT_FALSE(fs::exists(dirs->data / "migration-pending"));
  EXPECT_FALSE(fs::exists(tmp / "roaming" / "Vantorium" / "Quillpost2.migrating"));
  EXPECT_EQ(ReadFile(OldDataDir(tmp / "roaming") / "unrelated.txt"), "stays");
  // Entries are renamed, not copied: the old folder loses them but is itself kept.
  EXPECT_FALSE(fs::exists(OldDataDir(tmp / "roaming") / "config.json"));
  EXPECT_EQ(modeOf(dirs->data), 0700u);
  EXPECT_EQ(modeOf(dirs->cache), 0700u);
}

// The new folder exists with no "migration-pending" in it, so MoveData returns at once with an
// empty report and the old folder is not touched.
TEST(AppDirs, AnExistingNewFolderLeavesTheOldOneAlone) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  makeOldFolder(old);
  WriteFile(DataDir(tmp / "roaming") / "config.json", "{}");
  Migration migration;
  ASSERT_TRUE(AppDirs(tmp / "roaming", tmp / "local", migration).has_value());
  EXPECT_TRUE(migration.notMoved.empty());
  EXPECT_EQ(ReadFile(old / "config.json"), "{\"a\": \"b\"}");
  EXPECT_EQ(ReadFile(DataDir(tmp / "roaming") / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(DataDir(tmp / "roaming") / "quillpost.log"));
}

// Neither a gathering folder nor an old config.json exists, so nothing moves; AppDirs still
// creates the data folder, empty.
TEST(AppDirs, AnOldFolderWithoutSettingsIsNotMigrated) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  WriteFile(old / "quillpost.log", "old log\n");
  Migration migration;
  auto dirs = AppDirs(tmp / "roaming", tmp / "local", migration);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_TRUE(fs::is_empty(dirs->data));
  EXPECT_EQ(ReadFile(old / "quillpost.log"), "old log\n");
}

// The first start calls MoveData directly with a rename that fails on "uploads"; the second goes
// through AppDirs with the default RenameInPlace.
TEST(AppDirs, AFailedMoveIsCompletedByALaterStart) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  fs::path data = DataDir(tmp / "roaming");
  makeOldFolder(old);
  // The first start cannot move "uploads" (a file held open by another program, say).
  auto failUploads = [](const fs::path& from, const fs::path& to) -> sablekit::base::Result<void> {
    // EBUSY stands for any rename error; moveEntries records it with retried set and keeps the
    // entry's name for the marker.
    if (from.filename() == "uploads")
      return sablekit::base::Fail(sablekit::base::Error::FromErrno(EBUSY, "rename", from.string()));
    return RenameInPlace(from, to);
  };
  Migration first = MoveData(old, data, failUploads);
  ASSERT_EQ(first.notMoved.size(), 1u);
  EXPECT_EQ(first.notMoved[0].entry, "uploads");
  EXPECT_TRUE(first.notMoved[0].retried);
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_TRUE(fs::exists(old / "uploads" / "job-1" / "job.json"));
  // The marker holds one failed name per line; it is written into the gathering folder and so
  // arrives in the data folder with the rename.
  EXPECT_EQ(ReadFile(data / "migration-pending"), "uploads\n");

  // The data folder and the marker are both there, so moveEntries runs again over the old folder;
  // only "uploads" is still in it, it moves, and the empty list unlinks the marker.
  Migration second;
  ASSERT_TRUE(AppDirs(tmp / "roaming", tmp / "local", second).has_value());
  EXPECT_TRUE(second.notMoved.empty());
  EXPECT_TRUE(fs::exists(data / "uploads" / "job-1" / "job.json"));
  EXPECT_FALSE(fs::exists(data / "migration-pending"));
  EXPECT_EQ(ReadFile(old / "unrelated.txt"), "stays");
}

// Rebuilds what a crash leaves behind: a gathering folder that already holds config.json, with the
// rest still in the old folder.
TEST(AppDirs, AMigrationCutShortIsResumed) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  makeOldFolder(old);
  // What a crash part-way leaves: settings already in the gathering folder, the rest still old.
  fs::path staging = tmp / "roaming" / "Vantorium" / "Quillpost2.migrating";
  fs::create_directories(staging);
  // The old folder no longer has config.json, so only the gathering folder's presence makes
  // MoveData carry on.
  fs::rename(old / "config.json", staging / "config.json");

  Migration migration;
  auto dirs = AppDirs(tmp / "roaming", tmp / "local", migration);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_TRUE(migration.notMoved.empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(ReadFile(dirs->data / "config.json"), "{\"a\": \"b\"}");
  EXPECT_EQ(ReadFile(dirs->data / "quillpost.log"), "old log\n");
  EXPECT_TRUE(fs::exists(dirs->data / "uploads" / "job-1"));
}

// The marker's text is not read: its presence alone starts a pass over every known entry. The data
// folder already has quillpost.log, so that entry is reported with retried false, nothing fails,
// and the marker is removed.
TEST(AppDirs, AnEntryTheNewFolderGotMeanwhileStaysOld) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  fs::path data = DataDir(tmp / "roaming");
  WriteFile(old / "quillpost.log", "old log\n");
  WriteFile(data / "quillpost.log", "new log\n");
  WriteFile(data / "migration-pending", "quillpost.log\n");

  Migration migration;
  ASSERT_TRUE(AppDirs(tmp / "roaming", tmp / "local", migration).has_value());
  ASSERT_EQ(migration.notMoved.size(), 1u);
  EXPECT_FALSE(migration.notMoved[0].retried);
  EXPECT_EQ(ReadFile(data / "quillpost.log"), "new log\n");
  EXPECT_EQ(ReadFile(old / "quillpost.log"), "old log\n");
  EXPECT_FALSE(fs::exists(data / "migration-pending"));
}

// A file where the local folder must be makes the cache folder impossible to create; the data
// folder is made first, so the error comes from the cache step and names the local path.
TEST(AppDirs, AFolderThatCannotBeMadeIsAnError) {
  qp_testing::TempDir tmp;
  WriteFile(tmp / "local", "a file where a folder must be");
  Migration migration;
  auto dirs = AppDirs(tmp / "roaming", tmp / "local", migration);
  ASSERT_FALSE(dirs.has_value());
  EXPECT_NE(dirs.error().Message().find("local"), std::string::npos) << dirs.error().Message();
}

// The data and the cache folder are the user's alone, and so is every folder above them up to the
// root: another user who may change one of those could swap the checked folder for their
// own (with their settings and pairings in it, or to read the scanned pages). Nothing is migrated
// into a data folder that is refused.
TEST(AppDirs, FoldersThatAnotherUserCouldSwapAreRefused) {
  // The owner given to folders that must count as another user's.
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> make;
    // The expected start of the error message; "$HOME" is replaced by the case's home folder.
    std::string error;  // $HOME: the home folder
    bool needsRoot;
  };
  // Creates the folder, then sets exactly the given permissions.
  auto mode = [](const fs::path& p, fs::perms m) {
    fs::create_directories(p);
    fs::permissions(p, m);
  };
  auto theirs = [](const fs::path& p) {
    fs::create_directories(p);
    // ASSERT_EQ inside the lambda only leaves the lambda, not the test.
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  };
  const Case cases[] = {
      {"the data folder's parent is another user's", [&](const fs::path& h) { theirs(h / "roaming" / "Vantorium"); },
       "data folder: a folder above it belongs to another user: $HOME/roaming/Vantorium (owned by uid 65534)", true},
      {"the roaming folder is writable by everyone", [&](const fs::path& h) { mode(h / "roaming", fs::perms::all); },
       "data folder: other users may write to $HOME/roaming, a folder above it (mode 0777)", false},
      {"the cache folder is writable by everyone",
       [&](const fs::path& h) { mode(CacheDir(h / "local"), fs::perms::all); },
       "cache folder: other users may write to $HOME/local/Vantorium/Quillpost2/scancache (mode 0777)", false},
      {"the cache folder is a link to another user's folder",
       [&](const fs::path& h) {
         // The cache path becomes a link to a folder of another user, which the cache folder's
         // check refuses as a link.
         theirs(h / "their-pages");
         fs::create_directories(CacheDir(h / "local").parent_path());
         fs::create_directory_symlink(h / "their-pages", CacheDir(h / "local"));
       },
       "cache folder: not a folder of this user: $HOME/local/Vantorium/Quillpost2/scancache (a link)", true},
      {"the cache folder's parent is another user's",
       [&](const fs::path& h) { theirs(h / "local" / "Vantorium" / "Quillpost2"); },
       "cache folder: a folder above it belongs to another user: $HOME/local/Vantorium/Quillpost2 (owned by uid 65534)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that chown are skipped for a non-root run rather than failing.
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder to another user
    qp_testing::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    // The home folder is made the user's alone, so only the folder each case changes is at fault.
    fs::permissions(home, fs::perms::owner_all);
    // An old folder with settings is present in every case, so a migration would run if the data
    // folder were accepted.
    makeOldFolder(OldDataDir(home / "roaming"));
    c.make(home);
    Migration migration;
    auto dirs = AppDirs(home / "roaming", home / "local", migration);
    ASSERT_FALSE(dirs.has_value());
    std::string want = c.error;
    // Replaces the first "$HOME", which is five characters long.
    want.replace(want.find("$HOME"), 5, home.string());
    // Only the start of the message is compared, since more text may follow it (the next test
    // shows a chmod hint after the same kind of message).
    EXPECT_EQ(dirs.error().Message().substr(0, want.size()), want);
    // A data-folder refusal happens before MoveData runs, so the settings must still be in the old
    // folder.
    if (c.error.starts_with("data folder")) {
      EXPECT_FALSE(fs::exists(DataDir(home / "roaming") / "config.json")) << "settings were moved into it";
      EXPECT_TRUE(fs::exists(OldDataDir(home / "roaming") / "config.json"));
    }
  }
}

// Above the home folder the folders count as well: whoever may change one may swap the home.
// A sticky one keeps others from renaming what is not theirs.
TEST(AppDirs, FoldersAboveTheHomeFolderAreChecked) {
  struct Case {
    fs::perms shared;
    bool accepted;
  } cases[] = {{fs::perms::all, false}, {fs::perms::all | fs::perms::sticky_bit, true}};
  for (const auto& c : cases) {
    qp_testing::TempDir tmp;
    const fs::path home = tmp / "shared" / "home";
    fs::create_directories(home);
    fs::permissions(tmp / "shared", c.shared);
    fs::permissions(home, fs::perms::owner_all);
    Migration migration;
    // The roaming and local folders are ".config" and ".cache" in the home folder, so both checks
    // walk up through "shared".
    auto dirs = AppDirs(home / ".config", home / ".cache", migration);
    if (c.accepted) {
      ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
      EXPECT_EQ(modeOf(dirs->cache), 0700u);
    } else {
      ASSERT_FALSE(dirs.has_value());
      EXPECT_EQ(dirs.error().Message(), "data folder: other users may write to " + (tmp / "shared").string() +
                                            ", a folder above it (mode 0777); make it writable by you alone (chmod go-w)");
      // The check of the folders above fails before any folder is made, so ".config" is never
      // created.
      EXPECT_FALSE(fs::exists(home / ".config"));
    }
  }
}

// An entry that another user swaps for their own while it is being moved goes back: it is looked
// at again once in the agent's own folder, where they cannot reach it any more.
TEST(AppDirs, AnEntrySwappedWhileMovedGoesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  fs::path data = DataDir(tmp / "roaming");
  makeOldFolder(old);
  // Just before config.json is renamed, it is replaced by a file owned by another user, as if they
  // swapped it between the check and the move.
  auto swapping = [](const fs::path& from, const fs::path& to) -> sablekit::base::Result<void> {
    if (from.filename() == "config.json") {
      fs::remove(from);
      WriteFile(from, "{\"theirs\": \"x\"}");
      if (::chown(from.c_str(), 65534, 65534) != 0) return sablekit::base::Fail("chown");
    }
    return RenameInPlace(from, to);
  };
  // The old file passes the first check; after the rename the check in the gathering folder finds
  // the new owner, so the entry is renamed back and reported with retried false.
  Migration migration = MoveData(old, data, swapping);
  ASSERT_EQ(migration.notMoved.size(), 1u);
  EXPECT_EQ(migration.notMoved[0].entry, "config.json");
  EXPECT_FALSE(migration.notMoved[0].retried);
  // The error names the gathering-folder path, since the second check runs there.
  EXPECT_EQ(migration.notMoved[0].error.Message(),
            "another user's: " + (data.string() + ".migrating") + "/config.json (owned by uid 65534)");
  EXPECT_FALSE(fs::exists(data / "config.json"));
  EXPECT_EQ(ReadFile(old / "config.json"), "{\"theirs\": \"x\"}");
  EXPECT_EQ(ReadFile(data / "quillpost.log"), "old log\n");
  // An entry left to its owner is not in the failed list, so no marker is written.
  EXPECT_FALSE(fs::exists(data / "migration-pending")) << "another user's entry is not tried again";
}

}  // namespace
}  // namespace quillpost::app
