/*
 * Tests the file helpers against the real file system and against FaultFileSystem, which fails
 * chosen calls and simulates power cuts over the same disk. Each test works in its own TempDir,
 * and modeOf and namesIn check results through stat and the default FileSystem, bypassing any
 * fault layer. The atomic-write tests check both the content and that no temporary file is left.
 * The fault tests trace call counts and what a crash restores.
 */
#include "sablekit/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sablekit/base/fault_filesystem.h"
#include "testing/support/temp_dir.h"

namespace sablekit::base {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only permission bits are kept, so the file-type bits do not enter the comparison.
  return st.st_mode & 0777;
}

std::vector<std::string> namesIn(const fs::path& dir) { return DefaultFileSystem().List(dir).value(); }

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  qp_testing::TempDir dir;
  auto file = dir / "a.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  // The second write's 0640 shows on the target, because the renamed temporary file carries it.
  ASSERT_TRUE(WriteFileAtomic(file, "second", 0640));
  EXPECT_EQ(ReadFile(file).value(), "second");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
  EXPECT_EQ(modeOf(file), 0640u);

  ASSERT_TRUE(WriteFileAtomicVia(file, dir / "a.json.tmp", "third"));
  EXPECT_EQ(ReadFile(file).value(), "third");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
  // Via's default mode 0600 replaces the earlier 0640, again through the new file that took the
  // name.
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(Files, ModesAreExplicitNotUmask) {
  qp_testing::TempDir dir;
  auto old = ::umask(0);
  auto nested = dir / "x" / "y" / "z";
  auto made = MakeDirs(nested, 0700);
  ::umask(old);
  // The umask is restored before this assert, since a failing ASSERT returns at once and would
  // leave the umask at 0 for later tests.
  ASSERT_TRUE(made);
  // Both the top folder and the deepest one get the mode, so every parent created on the way does.
  EXPECT_EQ(modeOf(dir / "x"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  ASSERT_TRUE(WriteFile(nested / "f", "x", 0644));
  EXPECT_EQ(modeOf(nested / "f"), 0644u);
}

TEST(Files, Errors) {
  qp_testing::TempDir dir;
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  ASSERT_TRUE(WriteFile(dir / "plain", "x"));
  // A regular file in the middle of the path makes MakeDirs fail instead of creating anything past
  // it.
  auto through_file = MakeDirs(dir / "plain" / "sub");
  ASSERT_FALSE(through_file);
  // The missing folders are not created: making the temporary file fails with a not-exist error.
  auto into_missing = WriteFileAtomic(dir / "no" / "such" / "f", "x");
  ASSERT_FALSE(into_missing);
  EXPECT_TRUE(into_missing.error().IsNotExist());
}

TEST(Files, MakeDirsOnExistingIsFine) {
  qp_testing::TempDir dir;
  EXPECT_TRUE(MakeDirs(dir.path()));
  // The trailing separator is stripped before the walk, so "a/" makes folder a.
  EXPECT_TRUE(MakeDirs(dir / "a/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
}

TEST(Files, ReadRefusesWhatIsNotARegularFileOrTooLong) {
  qp_testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "ten", "0123456789"));
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // Each case names an entry, a byte cap and whether reading succeeds. The cap is inclusive: the
  // ten-byte file passes at 10 and fails at 9. "zero" leads through a link to a device, refused
  // even under a 1 MiB cap, and the fifo must fail rather than block the test.
  struct Case {
    const char* name;
    std::size_t cap;
    bool ok;
  } cases[] = {
      {"ten", 10, true},    {"link", 10, true},     {"ten", 9, false},       {"zero", 1 << 20, false},
      {"fifo", 100, false}, {"folder", 100, false}, {"missing", 100, false},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(dir / c.name, DefaultFileSystem(), c.cap);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " cap " << c.cap;
    // Only successful reads are compared; "ten" and "link" give the same ten bytes.
    if (got) {
      EXPECT_EQ(*got, "0123456789");
    }
  }
}

TEST(Files, CreateNeverFollowsLinks) {
  qp_testing::TempDir dir;
  auto& fsys = DefaultFileSystem();
  ASSERT_TRUE(WriteFile(dir / "victim", "keep"));
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Neither create mode opens through a link to an existing file.
  EXPECT_FALSE(fsys.Create(dir / "link", CreateMode::kTruncate, 0600));
  EXPECT_FALSE(fsys.Create(dir / "link", CreateMode::kExclusive, 0600));
  // A dangling link is refused as well, and its target is not created.
  EXPECT_FALSE(fsys.Create(dir / "dangling", CreateMode::kExclusive, 0600));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(ReadFile(dir / "victim").value(), "keep");
  auto exists = fsys.Create(dir / "victim", CreateMode::kExclusive, 0600);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Code(), std::errc::file_exists);
}

TEST(Files, ListRemoveAndStat) {
  qp_testing::TempDir dir;
  auto& fsys = DefaultFileSystem();
  ASSERT_TRUE(WriteFile(dir / "b", "12"));
  ASSERT_TRUE(WriteFile(dir / "a", ""));
  ASSERT_TRUE(fsys.MakeDir(dir / "c", 0700));
  // A second MakeDir reports file_exists, which MakeDirs treats as success.
  EXPECT_EQ(fsys.MakeDir(dir / "c", 0700).error().Code(), std::errc::file_exists);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  auto info = fsys.Stat(dir / "b");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 2u);
  EXPECT_TRUE(fsys.Stat(dir / "c")->directory);
  EXPECT_TRUE(fsys.Remove(dir / "a"));
  // Remove also takes an empty folder.
  EXPECT_TRUE(fsys.Remove(dir / "c"));
  EXPECT_TRUE(fsys.Remove(dir / "gone").error().IsNotExist());
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"b"});
  // Listing a regular file is an error.
  EXPECT_FALSE(fsys.List(dir / "b"));
}

// A link inside the tree is removed as a link: what it points to is left alone.
TEST(Files, RemoveAllTakesTreesNotLinkTargets) {
  qp_testing::TempDir dir;
  fs::create_directories(dir / "outside");
  ASSERT_TRUE(WriteFile(dir / "outside" / "keep", "x"));
  fs::create_directories(dir / "tree" / "sub" / "deeper");
  ASSERT_TRUE(WriteFile(dir / "tree" / "sub" / "deeper" / "f", "1"));
  ASSERT_TRUE(WriteFile(dir / "tree" / "g", "2"));
  // A folder link inside the tree: RemoveAll's first Remove unlinks it, so outside is never
  // listed.
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
  EXPECT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  EXPECT_TRUE(RemoveAll(dir / "tree"));  // gone already: no error
  ASSERT_TRUE(WriteFile(dir / "file", "3"));
  EXPECT_TRUE(RemoveAll(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));

  // Through the fault-injecting twin: a failed removal is reported, and a power cut before the
  // folder was synced brings the tree back.
  fs::create_directories(dir / "t2" / "a");
  ASSERT_TRUE(WriteFile(dir / "t2" / "a" / "f", "4"));
  FaultFileSystem ffs;
  // Trace: Remove(t2) is call 1 and fails with a real not-empty error, so RemoveAll lists t2;
  // Remove(t2/a) is call 2 and gets the injected fault, which is not a not-empty error and so
  // comes back with nothing removed.
  ffs.FailNth(FileOp::kRemove, 2);
  EXPECT_TRUE(RemoveAll(dir / "t2", ffs).error().Is(InjectedFault()));
  ffs.ClearFaults();
  // Every removal here goes through ffs, which records t2, a and f before deleting them; no
  // SyncDir follows, so their durable views are still the originals.
  EXPECT_TRUE(RemoveAll(dir / "t2", ffs));
  EXPECT_FALSE(fs::exists(dir / "t2"));
  // The crash makes t2 and then a before writing f back, because the map orders parents first.
  ASSERT_TRUE(ffs.Crash());
  EXPECT_EQ(qp_testing::ReadFile(dir / "t2" / "a" / "f"), "4");
}

TEST(Files, LockIsExclusiveAlsoWithinOneProcess) {
  qp_testing::TempDir dir;
  auto& fsys = DefaultFileSystem();
  auto first = fsys.Lock(dir / "lock", 0600);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(modeOf(dir / "lock"), 0600u);
  auto second = fsys.Lock(dir / "lock", 0600);
  ASSERT_FALSE(second);
  // A second lock from the same process fails at once instead of waiting.
  EXPECT_EQ(second.error().Code(), std::errc::operation_would_block);
  // Destroying the held FileLock releases it, so the lock can be taken again.
  first->reset();
  EXPECT_TRUE(fsys.Lock(dir / "lock", 0600));
}

TEST(Files, ConcurrentAtomicWritersAllSucceedAndReadersSeeWholeVersions) {
  qp_testing::TempDir dir;
  auto file = dir / "shared.json";
  // Each version is one letter repeated: a torn or mixed file shows at once.
  auto version = [](int writer, int round) { return std::string(64 * 1024 + writer * 7 + round, char('a' + writer)); };
  ASSERT_TRUE(WriteFileAtomic(file, version(0, 0)));
  constexpr int kWriters = 8, kRounds = 15;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::jthread reader([&] {
    while (!done) {
      auto got = ReadFile(file);
      // A failed or empty read counts as torn too: the target must always exist with whole
      // content.
      if (!got || got->empty() || got->find_first_not_of((*got)[0]) != std::string::npos) ++torn;
      ++reads;
    }
  });
  {
    // The jthreads join when this block ends, so done is set only after every writer has finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          auto r = WriteFileAtomic(file, version(w, i));
          EXPECT_TRUE(r) << r.error().Message();
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // No temporary name is left after the 120 writes.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(Files, FailedAtomicWriteLeavesTargetAndNoTemporaryFile) {
  // The first call of each kind fails in turn: Create fails before any temporary file exists,
  // Write, Sync and Close fail inside fillAndSync, which removes the temporary file, and a failed
  // Rename removes it in replaceWith.
  for (FileOp op : {FileOp::kCreate, FileOp::kWrite, FileOp::kSync, FileOp::kClose, FileOp::kRename}) {
    qp_testing::TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "old"));
    FaultFileSystem faults;
    faults.FailNth(op, 1);
    auto r = WriteFileAtomic(dir / "f", "new", 0600, faults);
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_TRUE(r.error().Is(InjectedFault()));
    // The EIO beneath the injected fault is what Code() reports.
    EXPECT_EQ(r.error().Code(), std::errc::io_error);
    EXPECT_EQ(ReadFile(dir / "f").value(), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"}) << static_cast<int>(op);
  }
}

TEST(FaultFileSystem, FailNthCountsByKindOrAll) {
  qp_testing::TempDir dir;
  FaultFileSystem faults;
  faults.FailNth(FileOp::kStat, 2);
  // The Stat fault counts only Stat calls: the first Stat leaves it at 1, List is ignored, the
  // second Stat fails, and the fault is then gone.
  EXPECT_TRUE(faults.Stat(dir.path()));
  EXPECT_TRUE(faults.List(dir.path()));  // another kind: not counted
  EXPECT_FALSE(faults.Stat(dir.path()));
  EXPECT_TRUE(faults.Stat(dir.path()));  // one call only

  // A kAny fault counts every kind: List and Stat pass, and MakeDir is the third call, so it
  // fails.
  faults.FailNth(FileOp::kAny, 3);
  EXPECT_TRUE(faults.List(dir.path()));
  EXPECT_TRUE(faults.Stat(dir.path()));
  EXPECT_FALSE(faults.MakeDir(dir / "x", 0700));
  EXPECT_FALSE(fs::exists(dir / "x")) << "a failed call does nothing";

  faults.FailNth(FileOp::kMakeDir, 1, /*sticky=*/true);
  EXPECT_FALSE(faults.MakeDir(dir / "x", 0700));
  EXPECT_FALSE(faults.MakeDir(dir / "y", 0700));
  // The sticky fault fails only MakeDir, so Stat passes.
  EXPECT_TRUE(faults.Stat(dir.path()));
  faults.ClearFaults();
  EXPECT_TRUE(faults.MakeDir(dir / "x", 0700));
  // Four MakeDir, five Stat and two List calls give 11, with the failed calls included.
  EXPECT_EQ(faults.Calls(FileOp::kMakeDir), 4u);
  EXPECT_EQ(faults.Calls(FileOp::kAny), 11u);
}

// Writes a file through fsys, synced or not.
void put(FileSystem& fsys, const fs::path& path, std::string_view data, bool sync) {
  // ASSERTs here return from put only, and the calling test goes on.
  auto f = fsys.Create(path, CreateMode::kTruncate, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(data));
  if (sync) {
    ASSERT_TRUE((*f)->Sync());
  }
  // Close does not sync, so with sync false the content never becomes durable.
  ASSERT_TRUE((*f)->Close());
}

TEST(FaultFileSystem, CrashDropsWhatWasNotSynced) {
  qp_testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "before", "was there"));
  ASSERT_TRUE(WriteFile(dir / "replaced", "old target"));
  // Files written before f exists are taken as synced the first time f touches them.
  FaultFileSystem f;

  put(f, dir / "before", "unsynced rewrite", false);  // back to the old content
  put(f, dir / "synced-name", "durable", true);       // name made durable below
  put(f, dir / "unsynced-data", "lost", false);       // name durable, content not
  ASSERT_TRUE(f.SyncDir(dir.path()));
  put(f, dir / "unsynced-name", "vanishes", true);  // content synced, name not
  // newdir's name is never made durable, so inner goes with it in the crash even though inner was
  // synced within it.
  ASSERT_TRUE(f.MakeDir(dir / "newdir", 0700));     // never synced in its parent
  put(f, dir / "newdir" / "inner", "x", true);
  ASSERT_TRUE(f.SyncDir(dir / "newdir"));
  put(f, dir / "moved", "new target", true);
  // replaced's live view takes moved's node, but its durable view is still the original file.
  ASSERT_TRUE(f.Rename(dir / "moved", dir / "replaced"));  // rename not synced
  ASSERT_TRUE(f.Remove(dir / "synced-name"));              // removal not synced

  // Still open at the crash, this handle becomes stale.
  auto open = f.Create(dir / "open", CreateMode::kExclusive, 0600);
  ASSERT_TRUE(open);
  ASSERT_TRUE(f.Crash());
  // The crash bumped the generation, so every later call on this handle fails.
  EXPECT_FALSE((*open)->Write("after the crash"));

  // unsynced-name, moved, newdir and open were never made durable in dir, so they are gone.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"before", "replaced", "synced-name", "unsynced-data"}));
  EXPECT_EQ(ReadFile(dir / "before").value(), "was there");
  EXPECT_EQ(ReadFile(dir / "synced-name").value(), "durable");
  // The name survived, but its content was never synced, so it comes back empty.
  EXPECT_EQ(ReadFile(dir / "unsynced-data").value(), "");
  EXPECT_EQ(ReadFile(dir / "replaced").value(), "old target");

  // What survived counts as synced: a second crash changes nothing.
  ASSERT_TRUE(f.Crash());
  // The first crash cleared every tracked name, so the second had nothing to restore.
  EXPECT_EQ(ReadFile(dir / "synced-name").value(), "durable");

  // A rename followed by a folder sync survives.
  put(f, dir / "moved", "new target", true);
  ASSERT_TRUE(f.Rename(dir / "moved", dir / "replaced"));
  // SyncDir copies live to durable for both names in dir: replaced now holds the new node, and
  // moved is durably absent.
  ASSERT_TRUE(f.SyncDir(dir.path()));
  ASSERT_TRUE(f.Crash());
  EXPECT_EQ(ReadFile(dir / "replaced").value(), "new target");
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

TEST(FaultFileSystem, CrashAtNthStopsEverythingUntilCleared) {
  qp_testing::TempDir dir;
  FaultFileSystem f;
  put(f, dir / "a", "synced", true);
  ASSERT_TRUE(f.SyncDir(dir.path()));
  // The next Sync of any file triggers the power cut.
  f.CrashAtNth(FileOp::kSync, 1);
  // Reuses a's node, whose synced content is "synced"; the truncation and "half" reach the disk
  // but not the node.
  auto file = f.Create(dir / "a", CreateMode::kTruncate, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("half"));
  // The crash runs before the Sync reaches the disk and rewrites a from its node; the Sync itself
  // then fails.
  EXPECT_FALSE((*file)->Sync());
  EXPECT_FALSE(f.Stat(dir / "a")) << "a crashed file system answers nothing";
  // Read through the default file system, bypassing the downed wrapper.
  EXPECT_EQ(ReadFile(dir / "a").value(), "synced");
  f.ClearFaults();
  // ClearFaults only lifts down_; the rolled-back content stays.
  EXPECT_TRUE(f.Stat(dir / "a"));
}

}  // namespace
}  // namespace sablekit::base
