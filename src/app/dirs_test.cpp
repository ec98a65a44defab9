#include "src/app/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// An old data folder with settings, a log, an upload queue and a file that never moves.
void makeOldFolder(const fs::path& old) {
  WriteFile(old / "config.json", "{\"a\": \"b\"}");
  WriteFile(old / "quillpost.log", "old log\n");
  WriteFile(old / "uploads" / "job-1" / "job.json", "{}");
  WriteFile(old / "unrelated.txt", "stays");
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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
  EXPECT_FALSE(fs::exists(dirs->data / "migration-pending"));
  EXPECT_FALSE(fs::exists(tmp / "roaming" / "Vantorium" / "Quillpost2.migrating"));
  EXPECT_EQ(ReadFile(OldDataDir(tmp / "roaming") / "unrelated.txt"), "stays");
  EXPECT_FALSE(fs::exists(OldDataDir(tmp / "roaming") / "config.json"));
  EXPECT_EQ(modeOf(dirs->data), 0700u);
  EXPECT_EQ(modeOf(dirs->cache), 0700u);
}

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

TEST(AppDirs, AFailedMoveIsCompletedByALaterStart) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  fs::path data = DataDir(tmp / "roaming");
  makeOldFolder(old);
  // The first start cannot move "uploads" (a file held open by another program, say).
  auto failUploads = [](const fs::path& from, const fs::path& to) -> sablekit::base::Result<void> {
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
  EXPECT_EQ(ReadFile(data / "migration-pending"), "uploads\n");

  Migration second;
  ASSERT_TRUE(AppDirs(tmp / "roaming", tmp / "local", second).has_value());
  EXPECT_TRUE(second.notMoved.empty());
  EXPECT_TRUE(fs::exists(data / "uploads" / "job-1" / "job.json"));
  EXPECT_FALSE(fs::exists(data / "migration-pending"));
  EXPECT_EQ(ReadFile(old / "unrelated.txt"), "stays");
}

TEST(AppDirs, AMigrationCutShortIsResumed) {
  qp_testing::TempDir tmp;
  fs::path old = OldDataDir(tmp / "roaming");
  makeOldFolder(old);
  // What a crash part-way leaves: settings already in the gathering folder, the rest still old.
  fs::path staging = tmp / "roaming" / "Vantorium" / "Quillpost2.migrating";
  fs::create_directories(staging);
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

TEST(AppDirs, AFolderThatCannotBeMadeIsAnError) {
  qp_testing::TempDir tmp;
  WriteFile(tmp / "local", "a file where a folder must be");
  Migration migration;
  auto dirs = AppDirs(tmp / "roaming", tmp / "local", migration);
  ASSERT_FALSE(dirs.has_value());
  EXPECT_NE(dirs.error().Message().find("local"), std::string::npos) << dirs.error().Message();
}

}  // namespace
}  // namespace quillpost::app
